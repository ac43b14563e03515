#pragma once
// The running server behind HttpServer: the listener, the I/O thread and the handler pool, and
// the connections it serves (connection.h). Private to the implementation.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http_server/http_server.h"

namespace quillory::http {

struct Connection;

struct ServerCore {
  ServerCore(Options o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  Options options;
  Handler handler;
  uint16_t port = 0;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> io_guard{io.get_executor()};
  asio::io_context pool;  // handler calls
  asio::executor_work_guard<asio::io_context::executor_type> pool_guard{pool.get_executor()};
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  asio::steady_timer accept_deadline{io};
  std::thread io_thread;
  std::vector<std::thread> pool_threads;

  // I/O thread only.
  std::list<std::shared_ptr<Connection>> connections;  // in accept order
  int pending = 0;                                     // connections not admitted
  int admitted = 0;                                    // requests counted against max_connections
  bool accepted_any = false;
  // Spool pieces beyond each body's first two, taken from kSpoolSharedPieces (any thread frees).
  std::atomic<size_t> shared_pieces{0};

  std::atomic<bool> stopping{false};
  std::mutex join_mutex;
  bool joined = false;
  mutable std::mutex end_mutex;
  mutable std::condition_variable end_cv;
  bool ended = false;

  void accept_next();
  void on_accept(asio::ip::tcp::socket socket);
  void on_connection_closed();
  void close_all();
  void begin_stop();
  void join();
  void mark_ended();
};

}  // namespace quillory::http
