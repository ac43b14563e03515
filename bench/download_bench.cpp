// One large file from a loopback server through download_to_file, beside the curl command line
// on the same road: direct over HTTP and HTTPS, through tinyproxy and through microsocks.
//
//   download_bench [--mb N] [--runs R] [--dir DIR]
//
// Files land in DIR (default /dev/shm, else the temporary folder) so that both tools measure the
// network road rather than the disk: download_to_file flushes its file to stable storage and the
// curl command does not. Each figure is the best of R runs.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/media_download.h"
#include "testing/loopback_server.h"
#include "testing/test_support.h"

// Downloads the same generated body by download_to_file and by a curl process over each available
// road and prints both speeds. main reads the options, clears the proxy variables, and only then
// starts the servers and proxies, which gives the list of roads. g_bytes is shared: serve sends
// that many bytes, the size check expects them and mb_per_s divides them, so it must not change
// once the servers run. A failure ends its own road, lets the others go on and makes the exit code
// 1.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace quillory;
using Clock = std::chrono::steady_clock;

uint64_t g_bytes = 500ull << 20;

void serve(const testing::TestRequest&, testing::TestResponder& res) {
  // Built once and only read afterwards, so concurrent requests can share it and no transfer waits
  // for its body to be generated.
  static const std::string block(1 << 20, 'q');
  if (!res.respond_head(200, {{"Content-Type", "video/mp4"}}, g_bytes)) return;
  for (uint64_t sent = 0; sent < g_bytes;) {
    // The last write is cut to what remains, so the body matches the length announced in the head
    // even when g_bytes is not a multiple of the block.
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), g_bytes - sent));
    if (!res.write(std::string_view(block).substr(0, n))) return;
    sent += n;
  }
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts in units of 2^20 bytes: the default 500 MiB in 0.5 s gives 1000.
double mb_per_s(double seconds) { return static_cast<double>(g_bytes) / (1 << 20) / seconds; }

// An empty proxy means a direct connection; main chooses the client and curl's options by it.
struct Road {
  std::string name;
  std::string url;
  std::optional<std::string> proxy;
};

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
  // curl takes its proxy from these variables, so a value left in the environment would send the
  // direct roads through it. The child processes inherit the cleared environment.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }

  testing::TempDir work;
  testing::TestCertificate cert = testing::make_test_certificate(work.path());
  // The HTTPS server uses a certificate made just above, which no system store knows. This call
  // covers the client in this process, and curl gets the same file through --cacert.
  net::testing::set_trusted_ca_file_for_tests(cert.cert.string());
  testing::LoopbackServer http(serve);
  testing::LoopbackServer https(serve, cert);
  auto tiny = testing::start_tinyproxy(work.path());
  auto socks = testing::start_microsocks("socks5h");

  std::vector<Road> roads{{"direct http", http.url("/file"), std::nullopt},
                          {"direct https", https.url("/file"), std::nullopt}};
  // A proxy that could not be started has no value here; its roads are left out and the end of
  // main says so.
  if (tiny) roads.push_back({"tinyproxy http", http.url("/file"), tiny->url});
  if (tiny) roads.push_back({"tinyproxy https", https.url("/file"), tiny->url});
  if (socks) roads.push_back({"microsocks http", http.url("/file"), socks->url});
  if (socks) roads.push_back({"microsocks https", https.url("/file"), socks->url});

  const fs::path ours = dir / fmt::format("quillory-download-bench-{}.bin", getpid());
  const fs::path theirs = dir / fmt::format("quillory-download-bench-{}-curl.bin", getpid());
  fmt::print("download_bench: {} MiB per transfer, best of {} runs, files in {}\n", g_bytes >> 20, runs, dir.string());
  fmt::print("{:<18} {:>16} {:>16} {:>7}\n", "road", "download_to_file", "curl", "ratio");
  int status = 0;
  for (const Road& road : roads) {
    // 1e9 seconds stands for no finished transfer yet; the print below tests for it.
    double best_ours = 1e9, best_curl = 1e9;
    for (int r = 0; r < runs; ++r) {
      // The client is built before the clock starts, so its setup is not counted, whereas curl's
      // figure includes starting the process.
      auto client = road.proxy ? net::build_download_client(work.path(), *road.proxy, 600)
                               : net::build_direct_download_client(600);
      auto start = Clock::now();
      // A client that could not be built becomes a failed result of the same type, so the one
      // check below handles both cases.
      auto got = client ? net::download_to_file(*client, road.url, ours, true, net::ExpectedMediaKind::Any)
                        : Result<std::optional<std::string>>(fail(client.error()));
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      // A transfer that reports success still fails here if the file is not exactly g_bytes long.
      if (!got || fs::file_size(ours) != g_bytes) {
        fmt::print("{}: download_to_file failed: {}\n", road.name, got ? std::string("short file") : got.error().text());
        status = 1;
        break;
      }
      best_ours = std::min(best_ours, secs);
      // Removed before curl starts, so the folder, which may be memory, holds one full file at a
      // time and not two.
      fs::remove(ours);

      // Without -f curl would end with 0 on an HTTP error status and the time of an error page
      // would count.
      std::vector<std::string> cmd{"curl", "-s", "-f", "-o", theirs.string(), "--cacert", cert.cert.string()};
      if (road.proxy) {
        cmd.push_back("--proxy");
        cmd.push_back(*road.proxy);
      }
      cmd.push_back(road.url);
      start = Clock::now();
      int rc = run(cmd);
      secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (rc != 0) {
        fmt::print("{}: curl failed with {}\n", road.name, rc);
        status = 1;
        break;
      }
      best_curl = std::min(best_curl, secs);
      fs::remove(theirs);
    }
    // Needs one finished run from each side. If the second run fails after a good first one, the
    // first run's figures are still printed.
    if (best_ours < 1e9 && best_curl < 1e9) {
      // The ratio is curl's time over ours, so above 1 means download_to_file was faster: 0.6 s
      // beside 0.5 s prints 1.20x.
      fmt::print("{:<18} {:>11.0f} MB/s {:>11.0f} MB/s {:>6.2f}x\n", road.name, mb_per_s(best_ours),
                 mb_per_s(best_curl), best_curl / best_ours);
    }
  }
  if (!tiny) fmt::print("tinyproxy not found: its roads were skipped\n");
  if (!socks) fmt::print("microsocks not found: its roads were skipped\n");
  return status;
}
