// The stored-record reader against the general JSON parser on the records a library list
// returns: the same texts parsed by both, the values compared, the best of five runs printed.
//
//   stored_json_bench [records]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/stored_json.h"

using quillory::Json;

namespace {

// Each record depends on i alone, so both readers get identical texts. The unsigned product wraps
// at 32 bits and the multiplier is odd, so no two values of i share an id.
std::string record(int i) {
  Json r = Json::object();
  r["id"] = fmt::format("asset-{:08x}", i * 2654435761u);
  r["type"] = i % 5 == 0 ? "video" : "image";
  r["name"] = fmt::format("参考图 {} reference board.png", i);
  r["path"] = fmt::format("/home/user/.local/share/app/images/{}/{}.png", i % 97, i);
  r["width"] = 1920 + i % 640;
  r["height"] = 1080 + i % 360;
  // Runs from 1024 to 2^29, while createdAt below needs more than 32 bits.
  r["size"] = int64_t{1} << (10 + i % 20);
  r["createdAt"] = int64_t{1'700'000'000'000} + i;
  r["rating"] = (i % 6) / 2.0;
  r["favorite"] = i % 3 == 0;
  Json tags = Json::array();
  // Gives 0 to 6 tags, so every seventh record carries an empty array.
  for (int t = 0; t < i % 7; ++t) tags.push_back(fmt::format("tag-{}", t));
  r["tags"] = tags;
  Json colors = Json::array();
  for (int c = 0; c < 5; ++c) colors.push_back(fmt::format("#{:06x}", (i * 7919 + c * 104729) & 0xffffff));
  r["palette"] = colors;
  // The newline, quotes and backslash force escapes into the dumped text; every fourth record
  // holds null instead.
  r["note"] = i % 4 == 0 ? Json(nullptr) : Json(fmt::format("line one\nline \"two\" \\ {}", i));
  return r.dump();
}

template <class F>
double best_ms(F&& run) {
  // Larger than any real time, so the first run replaces it.
  double best = 1e300;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  std::vector<std::string> texts;
  texts.reserve(n);
  for (int i = 0; i < n; ++i) texts.push_back(record(i));
  // Runs outside the timing and proves that both readers accept every text, which lets the timed
  // loops dereference their results unchecked.
  for (const auto& t : texts) {
    auto quick = quillory::parse_stored_json(t);
    auto general = quillory::parse_json(t);
    if (!quick || !general || *quick != *general) {
      std::fprintf(stderr, "the readers disagree on %s\n", t.c_str());
      return 1;
    }
  }
  // Printed at the end, so the parsing has a visible result and cannot be optimised away.
  size_t sink = 0;
  const double stored = best_ms([&] {
    for (const auto& t : texts) sink += quillory::parse_stored_json(t)->size();
  });
  const double general = best_ms([&] {
    for (const auto& t : texts) sink += quillory::parse_json(t)->size();
  });
  // The ratio is general over stored: above 1 the stored-record reader is faster.
  std::printf("%d records: stored-record reader %.1f ms, general parser %.1f ms (%.2fx) [%zu]\n", n, stored,
              general, general / stored, sink);
  return 0;
}
