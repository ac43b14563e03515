// The chat's native tools beside their floors, measured in the same run:
// - vision preparation of a 24 MP JPEG and of a 4000 x 3000 PNG with alpha, beside vipsthumbnail
//   making the same size;
// - a web search with four page fetches from loopback fakes, beside one curl command fetching
//   the same five addresses one after another.
// Each figure is the best of R runs (--runs R, default 5). Needs a build with test hooks (the
// resolve list that stands loopback fakes in for public hosts).
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <vips/vips8>

#include "chat/vision/vision_images.h"
#include "chat/search/web_search.h"
#include "media/vips_support.h"
#include "testing/loopback_server.h"
#include "testing/test_support.h"

// Times the vision and web search tools in this process and the command-line programs that stand
// as their floors, and prints both with a ratio. best_of runs either side, and run starts a floor
// program and waits for it. main first makes two test pictures, then starts one loopback server
// that plays the search pages and the result pages alike. The resolve list must be set before the
// first search, because the host names used here lead to that server only through it. Goals are
// printed and do not affect the exit code.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace quillory;
using Clock = std::chrono::steady_clock;
using vips::VImage;

// Finds the program on PATH and waits for it to end. Returns its exit code, or -1 when it could
// not be started or was ended by a signal, so a caller needs to test only for 0.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call; posix_spawnp wants char*
  // but does not change the text.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns seconds. The first failed pass ends the measurement with -1 instead of dropping that
// pass, and report then shows -1000.0 ms. runs must be at least 1, or the starting value of 1e9
// comes back.
double best_of(int runs, const std::function<bool()>& once) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!once()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Takes seconds and prints milliseconds. A ratio above 1 means slower than the floor: 0.26 s
// beside 0.20 s gives 1.30.
void report(const std::string& name, double ours, double floor, double goal) {
  fmt::print("{:<44} {:8.1f} ms   floor {:8.1f} ms   ratio {:.2f} (goal {:.1f})\n", name, ours * 1000,
             floor * 1000, ours / floor, goal);
}

VImage photo(int w, int h, bool alpha) {
  // Noise is made at an eighth of the size and enlarged, which gives soft patches rather than
  // independent pixels. w and h must be multiples of 8: 6000 x 4000 starts as 750 x 500 and comes
  // back exactly, while a width of 4004 would give colour bands only 4000 wide.
  VImage base = VImage::gaussnoise(w / 8, h / 8, VImage::option()->set("sigma", 40.0)->set("mean", 128.0));
  base = base.resize(8.0).cast(VIPS_FORMAT_UCHAR);
  // Mirrored copies of the one noise band serve as green and blue, so the three channels differ.
  VImage img =
      VImage::bandjoin(std::vector<VImage>{base, base.flip(VIPS_DIRECTION_HORIZONTAL), base.flipver()});
  img = img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // A constant alpha of 200 out of 255 makes each pixel partly transparent. The addition leaves
  // the 8-bit format, so the cast brings the band back to that of the colours.
  if (alpha) img = img.bandjoin((VImage::black(w, h) + 200).cast(VIPS_FORMAT_UCHAR));
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  media::ensure_vips();
  testing::TempDir dir;

  // Vision.
  const fs::path jpeg = dir / "photo.jpg";
  const fs::path png = dir / "alpha.png";
  photo(6000, 4000, false).write_to_file(jpeg.c_str(), VImage::option()->set("Q", 90));
  photo(4000, 3000, true).write_to_file(png.c_str());
  struct Input {
    const char* name;
    fs::path path;
    const char* out;
  } inputs[] = {{"vision: 24 MP JPEG -> 1600 JPEG", jpeg, "out.jpg[Q=85]"},
                {"vision: 4000 x 3000 PNG with alpha -> 1600 PNG", png, "out.png[compression=9]"}};
  for (const Input& in : inputs) {
    int n = 0;
    double ours = best_of(runs, [&] {
      // Each pass starts without the data folder, so nothing stored by an earlier pass can shorten
      // it. The removal is inside the timed part.
      fs::remove_all(dir / "data");
      auto image = chat_vision::prepare_chat_vision_image(dir / "data", in.path.string());
      if (!image) fmt::print(stderr, "{}\n", image.error().text());
      ++n;
      return bool(image);
    });
    double floor = best_of(runs, [&] {
      // The size is a box that the picture is fitted into: 6000 x 4000 becomes 1600 x 1067, and
      // 4000 x 3000 becomes 1600 x 1200.
      return run({"vipsthumbnail", in.path.string(), "-s", "1600x1600", "-o", (dir / in.out).string()}) == 0;
    });
    report(in.name, ours, floor, 1.3);
  }

  // Search.
  const std::string page =
      "<html><body><article>" + std::string(20000, 'w') + " words</article></body></html>";
  testing::LoopbackServer server([&](const testing::TestRequest& r, testing::TestResponder& out) {
    std::string host = r.header("host").value_or("");
    host = host.substr(0, host.find(':'));
    if (r.path() == "/lite/") {
      std::string list;
      for (int i = 0; i < 4; ++i)
        list += fmt::format("<a href='http://page{}.example.org:{}/p' class='result-link'>Page {}</a>", i,
                            r.header("host")->substr(r.header("host")->find(':') + 1), i);
      out.respond(200, {{"Content-Type", "text/html"}}, "<table>" + list + "</table>");
    } else if (r.path() == "/search" || r.path() == "/news/search") {
      // The feed is valid but empty, so it adds no results and the four links of the result page
      // stay the only ones.
      out.respond(200, {{"Content-Type", "application/rss+xml"}}, "<rss></rss>");
    } else {
      out.respond(200, {{"Content-Type", "text/html"}}, page);
    }
  });
  const std::string port = std::to_string(server.port());
  std::vector<std::string> resolve;
  std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null"};
  std::vector<std::string> urls = {fmt::format("http://ddg.example.org:{}/lite/?q=bench", port)};
  for (const char* name : {"ddg", "bing", "page0", "page1", "page2", "page3"}) {
    // Both lists use curl's host:port:address form, but the tool's entries name an address from a
    // range reserved for documentation, while curl's go straight to loopback.
    resolve.push_back(fmt::format("{}.example.org:{}:203.0.113.10", name, port));
    curl.push_back("--resolve");
    curl.push_back(fmt::format("{}.example.org:{}:127.0.0.1", name, port));
  }
  for (int i = 0; i < 4; ++i) urls.push_back(fmt::format("http://page{}.example.org:{}/p", i, port));
  net::testing::set_resolve_list_for_tests(resolve);
  chat_search::SearchEndpoints endpoints;
  endpoints.duckduckgo = fmt::format("http://ddg.example.org:{}", port);
  endpoints.bing = fmt::format("http://bing.example.org:{}", port);
  double ours = best_of(runs, [&] {
    auto result = chat_search::run_chat_web_search(dir.path(), "bench", 6, endpoints);
    if (!result) fmt::print(stderr, "{}\n", result.error().text());
    // The size is tested before index 3 is read. Content in the fourth result shows that its page
    // was fetched and not just listed.
    return result && (*result)["results"].size() == 4 && (*result)["results"][3].contains("content");
  });
  for (const std::string& url : urls) {
    curl.push_back("-o");
    curl.push_back("/dev/null");
    curl.push_back(url);
  }
  // Elements 2 and 3 are the "-o" and "/dev/null" from the initial list, so "curl", "-s" and the
  // resolve entries remain ahead of the addresses.
  curl.erase(curl.begin() + 2, curl.begin() + 4);  // one -o per address instead
  double floor = best_of(runs, [&] { return run(curl) == 0; });
  report("search: result page + feed + four pages", ours, floor, 1.2);
  return 0;
}
