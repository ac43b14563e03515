// A large upload by curl to the phone receiver, beside the same upload to a bare loopback socket
// sink in the same run (the floor: it reads and drops the bytes) and to one that writes them to a
// file beside the receiver's (the second floor), each with the CPU it took, and the receiver's peak memory
// growth while it takes the file; then 500 silent connections without the token, a real upload
// through them, and the receiver's thread count.
//
//   phone_bench [--mb N] [--runs R] [--dir DIR]
//
// The source file and the receiver's data folder live in DIR (default /dev/shm, else the
// temporary folder), so the figures measure the receiver rather than the disk. Each figure is the
// best of R runs; every run sends other bytes of another length, so neither the repeat filter nor
// the search for an identical file shortens or lengthens it. Traffic stays on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "intake/mobile_pairing.h"
#include "intake/mobile_receiver.h"
#include "testing/test_app.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace quillory;
using Clock = std::chrono::steady_clock;

uint64_t g_bytes = 500ull << 20;

// curl with its output captured; the exit code and the body.
std::pair<int, std::string> curl(const std::vector<std::string>& extra, const std::string& url,
                                 const fs::path& out) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "300", "-o", out.string(), "-H", "Expect:"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) return {-1, ""};
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_text(out)};
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Samples the resident size every 5 ms until stopped; the peak above the size at the start.
class PeakMemory {
 public:
  PeakMemory() : base_(rss_kib()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  double growth_mib() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return static_cast<double>(peak_ - base_) / 1024.0;
  }
  ~PeakMemory() { growth_mib(); }

 private:
  long base_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The floor: accepts one connection, reads its head and Content-Length bytes as fast as the
// socket gives them, drops them, and answers "ok". Given a file, it writes the body there instead
// (the second floor: what storing the bytes costs, without anything else of the receiver).
class BareSink {
 public:
  explicit BareSink(fs::path store = {}) : store_(std::move(store)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int out = store_.empty() ? -1 : ::open(store_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buf(128 * 1024);
    std::string head;
    uint64_t want = 0, got = 0;
    bool in_body = false;
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (!in_body) {
        head.append(buf.data(), static_cast<size_t>(n));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t at = head.find("Content-Length: ");
        want = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
        got = head.size() - end - 4;
        in_body = true;
        if (out >= 0) (void)!::write(out, head.data() + end + 4, got);
      } else {
        got += static_cast<uint64_t>(n);
        for (ssize_t done = 0; out >= 0 && done < n;) {
          ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
          if (w <= 0) break;
          done += w;
        }
      }
      if (got >= want) break;
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf.data(), buf.size(), 0) > 0) {
    }
    ::close(c);
    if (out >= 0) {
      ::close(out);
      ::unlink(store_.c_str());
    }
  }
  fs::path store_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

size_t receiver_threads() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task"))
    n += testing::read_text(e.path() / "comm").starts_with("mobile-receiv") ? 1 : 0;
  return n;
}

// CPU seconds this process has used (every thread; curl is a child and not counted).
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

double mib_per_s(uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / (1 << 20) / seconds;
}

void make_source(const fs::path& file, uint64_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (uint64_t done = 0; done < bytes; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - done)));
}

// Other first bytes and another length for each run: no earlier upload is an identical file,
// nor one of the same size to compare against.
void mark(const fs::path& file, int run) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const std::string stamp = fmt::format("run-{:08d}", run);
  (void)!::pwrite(fd, stamp.data(), stamp.size(), 0);
  (void)!::ftruncate(fd, static_cast<off_t>(g_bytes + static_cast<uint64_t>(run)));
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 2;
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--mb") g_bytes = std::stoull(argv[i + 1]) << 20;
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--dir") dir = argv[i + 1];
  }
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  // Room for the silent crowd: 500 peers and the server's side of those it holds.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const fs::path work = dir / fmt::format("quillory-phone-bench-{}", ::getpid());
  fs::create_directories(work / "data");
  const fs::path source = work / "upload.mp4";
  make_source(source, g_bytes);

  testing::RecordingShell shell;
  intake::MobileReceiverOptions options;
  options.address = "127.0.0.1";
  options.ports = {0};
  options.data_dir = work / "data";
  options.shell = &shell;
  auto started = intake::MobileReceiver::start(options);
  if (!started) {
    fmt::print(stderr, "the receiver did not start: {}\n", started.error());
    return 1;
  }
  std::unique_ptr<intake::MobileReceiver> receiver = std::move(*started);
  const std::string token = intake::mobile_pairing_token().value();
  const fs::path answer = work / "answer.txt";
  const std::vector<std::string> upload = {"-X", "PUT",          "-H", "Content-Type: video/mp4",
                                           "-T", source.string()};

  double best_receiver = 0, best_sink = 0, worst_growth = 0;
  double cpu_receiver = 1e9, cpu_sink = 1e9, best_store = 0, cpu_store = 1e9;
  bool all_ok = true;
  for (int run = 0; run < runs; ++run) {
    mark(source, run);
    {
      BareSink sink;
      const double c0 = cpu_seconds();
      auto t0 = Clock::now();
      auto [code, body] = curl(upload, fmt::format("http://127.0.0.1:{}/", sink.port()), answer);
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      cpu_sink = std::min(cpu_sink, cpu_seconds() - c0);
      if (code != 0 || body != "ok") all_ok = false;
      best_sink = std::max(best_sink, mib_per_s(g_bytes, s));
    }
    {
      BareSink sink(work / "data" / "stored-by-the-sink");
      const double c0 = cpu_seconds();
      auto t0 = Clock::now();
      auto [code, body] = curl(upload, fmt::format("http://127.0.0.1:{}/", sink.port()), answer);
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      cpu_store = std::min(cpu_store, cpu_seconds() - c0);
      if (code != 0 || body != "ok") all_ok = false;
      best_store = std::max(best_store, mib_per_s(g_bytes, s));
    }
    {
      PeakMemory memory;
      const double c0 = cpu_seconds();
      auto t0 = Clock::now();
      auto [code, body] =
          curl(upload,
               fmt::format("http://127.0.0.1:{}/pair?token={}&name=run-{}.mp4", receiver->port(), token, run),
               answer);
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      const double growth = memory.growth_mib();
      cpu_receiver = std::min(cpu_receiver, cpu_seconds() - c0);
      if (code != 0 || body != R"({"ok":true,"message":"file received"})") {
        all_ok = false;
        fmt::print(stderr, "upload {} failed: curl {} answered {}\n", run, code, body);
      }
      best_receiver = std::max(best_receiver, mib_per_s(g_bytes, s));
      worst_growth = std::max(worst_growth, growth);
    }
  }

  fmt::print("phone receiver: {} MiB upload by curl, best of {} runs\n", g_bytes >> 20, runs);
  fmt::print("  {:<34} {:>10} {:>14}\n", "road", "MiB/s", "receiving CPU");
  fmt::print("  {:<34} {:>10.1f} {:>11.0f} ms\n", "bare loopback socket sink (floor)", best_sink, cpu_sink * 1000);
  fmt::print("  {:<34} {:>10.1f} {:>11.0f} ms\n", "bare sink writing a file (floor 2)", best_store, cpu_store * 1000);
  fmt::print("  {:<34} {:>10.1f} {:>11.0f} ms\n", "phone receiver (stored, announced)", best_receiver,
             cpu_receiver * 1000);
  fmt::print("  {:<34} {:>9.2f}x  (target at least 0.80x)\n", "ratio",
             best_sink > 0 ? best_receiver / best_sink : 0.0);
  fmt::print("  {:<34} {:>9.2f}x  (the receiver's CPU over the sink's; on a busy machine the speed follows it)\n",
             "receiving CPU ratio", cpu_sink > 0 ? cpu_receiver / cpu_sink : 0.0);
  fmt::print("  {:<34} {:>9.2f}x  (beside the sink that stores the same bytes: the copy into the file is the floor's own)\n",
             "ratio to floor 2", best_store > 0 ? best_receiver / best_store : 0.0);
  fmt::print("  {:<34} {:>8.1f} MiB  (target under 64 MiB)\n", "peak memory growth while receiving",
             worst_growth);

  // 500 connections that never send a byte, and no token: a real upload still gets through.
  const size_t threads_before = receiver_threads();
  std::vector<int> silent;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(receiver->port());
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      silent.push_back(fd);
    else if (fd >= 0)
      ::close(fd);
  }
  mark(source, 1000);
  auto t0 = Clock::now();
  auto [code, body] =
      curl(upload, fmt::format("http://127.0.0.1:{}/pair?token={}&name=crowd.mp4", receiver->port(), token),
           answer);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t threads_during = receiver_threads();
  const bool through = code == 0 && body == R"({"ok":true,"message":"file received"})";
  fmt::print("\nwith {} silent connections without the token:\n", silent.size());
  fmt::print("  a real upload: {} ({:.1f} MiB/s)\n", through ? "received" : "FAILED: " + body,
             mib_per_s(g_bytes, s));
  fmt::print("  receiver threads: {} before, {} during (the cap: one I/O thread and {} handlers)\n",
             threads_before, threads_during, options.limits.handler_threads);
  for (int fd : silent) ::close(fd);
  receiver->stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  return all_ok && through ? 0 : 1;
}
