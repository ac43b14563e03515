// Caching local files into the media folder one after another, as an import of many files does:
// the time per file over the first and the last files, beside a plain copy of the same files into
// another folder (the floor). Each file has its own content; every tenth has the length of an
// earlier one, and every fiftieth is the same bytes again (found, not copied).
//
//   intake_cache_bench [files]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "intake/local_file_cache.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string content(int i) {
  // 24 KiB to 56 KiB; every tenth file repeats the length of file i - 10 with other bytes.
  size_t length = 24 * 1024 + static_cast<size_t>((i % 10 == 9 ? i - 10 : i) % 97) * 337;
  std::string out(length, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 4000;
  if (files < 200) files = 200;
  const char* base = std::getenv("TMPDIR");
  fs::path root =
      fs::path(base && *base ? base : "/tmp") / fmt::format("quillory-intake-cache-bench-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "sources");
  fs::create_directories(root / "data");
  fs::create_directories(root / "floor");
  std::vector<fs::path> sources;
  for (int i = 0; i < files; ++i) {
    const bool again = i % 50 == 49;
    fs::path p = root / "sources" / fmt::format("image-{:05}.png", i);
    std::ofstream(p, std::ios::binary) << content(again ? i - 25 : i);
    sources.push_back(p);
  }

  const int window = std::max(100, files / 20);
  std::vector<double> per_file;
  per_file.reserve(sources.size());
  for (const fs::path& source : sources) {
    auto start = Clock::now();
    auto cached = quillory::intake::cache_local_file_to_dir(root / "data", source.native(), std::nullopt);
    per_file.push_back(ms_since(start));
    if (!cached) {
      std::fprintf(stderr, "cache failed: %s\n", cached.error().text().c_str());
      return 1;
    }
  }
  std::vector<double> floor;
  for (const fs::path& source : sources) {
    auto start = Clock::now();
    fs::copy_file(source, root / "floor" / source.filename());
    floor.push_back(ms_since(start));
  }
  auto mean = [](const std::vector<double>& v, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += v[i];
    return sum / static_cast<double>(to - from);
  };
  const size_t n = per_file.size(), w = static_cast<size_t>(window);
  size_t kept = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "data"))
    kept += entry.is_regular_file() ? 1 : 0;
  std::printf("cache_local_file_to_dir of %d files (%zu files in the data folder after)\n", files, kept);
  std::printf("  first %d files:  %7.3f ms per file   (plain copy %7.3f ms)\n", window, mean(per_file, 0, w),
              mean(floor, 0, w));
  std::printf("  last %d files:   %7.3f ms per file   (plain copy %7.3f ms)\n", window,
              mean(per_file, n - w, n), mean(floor, n - w, n));
  const double growth = mean(per_file, n - w, n) / mean(per_file, 0, w);
  const double floor_growth = mean(floor, n - w, n) / mean(floor, 0, w);
  std::printf("  last / first:     %7.2fx            (plain copy %7.2fx; goal at most 1.20x: %s)\n", growth,
              floor_growth, growth <= 1.2 ? "met" : "MISSED");
  std::printf("  whole import:     %7.1f ms            (plain copy %7.1f ms)\n", mean(per_file, 0, n) * n,
              mean(floor, 0, n) * n);
  fs::remove_all(root);
  return 0;
}
