// The small services behind the settings commands: proxy text, safe file names, local paths of
// URLs, the web image cache folder rule and Ollama model names.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ai_gateway/ollama.h"
#include "media/web_image_cache_dir.h"
#include "media/file_names.h"
#include "net/proxy_settings.h"
#include "support/time.h"
#include "testing/test_support.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// In the results, nullopt means that no explicit proxy is given. Blank text and the words auto and
// system count as that, whatever their case or surrounding spaces.
TEST(NormalizeProxyUrl, Table) {
  struct Case {
    std::string input;
    std::optional<std::string> output;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"  socks5://10.0.0.1:1080\t", "socks5://10.0.0.1:1080"},
      {"https://proxy.example:443", "https://proxy.example:443"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"AUTO", std::nullopt},
      {" System ", std::nullopt},
      {"http=a:1;https=b:2", "http://b:2"},
      {"https=b:2; http=a:1", "http://b:2"},
      {"HTTPS = b:2", "http://b:2"},
      {"https=a:1;https=b:2", "http://b:2"},
      {"socks=h:1080", "socks5h://h:1080"},
      {"socks5=h:1080", "socks5h://h:1080"},
      {"socks=socks4://h:1080", "socks4://h:1080"},
      {"http=a:1;socks=h:1080", "http://a:1"},
      {"ftp=f:21", "http://f:21"},
      {"proxy.local:8080;ftp=f:21", "http://proxy.local:8080"},
      {";;ftp=;http=", std::nullopt},
      {"http://h/?a=b", "http://b"},
  };
  for (const auto& c : cases) {
    // The brackets make blank and padded inputs visible in a failure message.
    EXPECT_EQ(net::normalize_proxy_url(c.input), c.output) << "[" << c.input << "]";
  }
}

TEST(ReadNetworkProxyFile, TrimsAndToleratesBadFiles) {
  TempDir data;
  const fs::path file = data / "network_proxy.txt";
  // This runs before the first write, so it covers a missing file.
  EXPECT_EQ(net::read_network_proxy_file(data.path()), "");
  write_text(file, "  http://10.0.0.1:80 \r\n");
  EXPECT_EQ(net::read_network_proxy_file(data.path()), "http://10.0.0.1:80");
  // The bytes FF and FE never occur in UTF-8, and one bad byte discards the whole text, not just
  // the damaged part.
  write_text(file, "http://\xFF\xFE:80");
  EXPECT_EQ(net::read_network_proxy_file(data.path()), "");
}

TEST(SanitizeFileName, Table) {
  std::string long_ascii(200, 'a');
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string long_cjk = repeat("中", 200);
  struct Case {
    std::string input, output;
  };
  // Two limits apply, 120 characters and 200 bytes, and whichever is tighter decides. ASCII stops
  // at 120 characters. "中" takes 3 bytes, so 66 of them make 198 and a 67th would not fit; with
  // ".jpg" kept, 65 * 3 + 4 = 199. The emoji takes 4 bytes, giving 48 * 4 + 5 = 197. Each
  // forbidden or control character becomes one underscore, even the two-byte U+0085, and a name
  // with nothing left after trimming becomes "dropped_file".
  const std::vector<Case> cases = {
      {"  ..my:photo?.png.. ", "my_photo_.png"},
      {"...", "dropped_file"},
      {"", "dropped_file"},
      {"   ", "dropped_file"},
      {" . x . ", "x"},
      {"a\u0085b", "a_b"},
      {"a\tb\x7F", "a_b_"},
      {"a<b>c|d*e\"f\\g/h", "a_b_c_d_e_f_g_h"},
      {"photo\xC2\xA0", "photo"},
      {long_ascii, std::string(120, 'a')},
      {long_ascii + ".png", std::string(116, 'a') + ".png"},
      // 200 bytes at most, cut between characters, the extension kept.
      {long_cjk, repeat("中", 66)},
      {repeat("中", 79) + ".jpg", repeat("中", 65) + ".jpg"},
      {repeat("😀", 59) + ".heic", repeat("😀", 48) + ".heic"},
      {"a" + repeat("中", 100), "a" + repeat("中", 66)},
      {repeat("中", 66) + "ab", repeat("中", 66) + "ab"},
      {repeat("中", 66) + "abc", repeat("中", 66) + "ab"},
      // A "extension" longer than 16 bytes is cut with the rest.
      {"x." + repeat("中", 80), "x." + repeat("中", 66)},
      {"图片 1.png", "图片 1.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media::sanitize_file_name(c.input), c.output) << "[" << c.input << "]";
  }
}

TEST(NowMillis, ClampsAndCounts) {
  using namespace std::chrono;
  // Times before the epoch clamp to zero instead of going negative.
  EXPECT_EQ(media::millis_since_epoch(system_clock::time_point(-seconds(5))), 0);
  // 1234567 microseconds are 1234.567 ms, and the fraction is dropped, not rounded.
  EXPECT_EQ(media::millis_since_epoch(system_clock::time_point(microseconds(1234567))), 1234);
  // 200 years come to 6,307,200,000,000 ms, far beyond 32 bits, yet still fit a 64-bit count of
  // nanoseconds.
  EXPECT_EQ(media::millis_since_epoch(
                system_clock::time_point(duration_cast<system_clock::duration>(hours(24 * 365 * 200)))),
            int64_t{24} * 365 * 200 * 3600 * 1000);
  EXPECT_GT(now_ms(), int64_t{1'600'000'000'000});
}

TEST(LocalPathFromUrl, Table) {
  struct Case {
    std::string input;
    std::optional<std::string> output;
  };
  // A plain absolute path yields nullopt, so callers must handle it themselves. The host localhost
  // is dropped, but another host stays as the first segment of a relative path. An encoded leading
  // slash does not double the one already there.
  const std::vector<Case> cases = {
      {"  file:///Users/me/a%20b.png  ", "/Users/me/a b.png"},
      {"file://localhost/tmp/a", "/tmp/a"},
      {"file:///tmp/a/../b/./c", "/tmp/b/c"},
      {"file:///tmp/%E4%B8%AD", "/tmp/中"},
      {"file://server/share/x.png", "server/share/x.png"},
      {"http://asset.localhost/%2FUsers%2Fme%2Fx.png?v=1", "/Users/me/x.png"},
      {"asset://localhost/Users/me/x.png", "/Users/me/x.png"},
      {"asset://localhost/", std::nullopt},
      {"/Users/me/x.png", std::nullopt},
      {"https://example.com/a.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media::local_path_from_url(c.input), c.output) << "[" << c.input << "]";
  }
}

TEST(PercentDecodePath, Table) {
  // Malformed or cut-off escapes stay as they are written.
  EXPECT_EQ(media::percent_decode_path("a%2Fb%zz%4"), "a/b%zz%4");
  EXPECT_EQ(media::percent_decode_path("%E4%B8%AD"), "中");
  // A decoded byte that is not valid UTF-8 turns into U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(media::percent_decode_path("%FF"), "\xEF\xBF\xBD");
  // A sign is not a hex digit, though number parsers such as strtol would accept "+4".
  EXPECT_EQ(media::percent_decode_path("%+4"), "%+4");
  EXPECT_EQ(media::percent_decode_path("%中"), "%中");
  EXPECT_EQ(media::percent_decode_path(""), "");
}

TEST(ResolveCacheDirPath, Table) {
  const fs::path data = "/data/app";
  struct Case {
    std::string input;
    fs::path output;
  };
  // Relative results are joined to the data folder without being normalised, so ".." stays and "~"
  // is not expanded. The file URL with a server host lands there too, because its local path is
  // relative.
  const std::vector<Case> cases = {
      {"", data / "web_image_cache"},
      {" \t ", data / "web_image_cache"},
      {"file:///Users/a/My%20Pics", "/Users/a/My Pics"},
      {"asset://localhost/%2FUsers%2Fa%2Fpics", "/Users/a/pics"},
      {"http://asset.localhost/Users/a/pics?x=1#top", "/Users/a/pics"},
      {"  /Volumes/Media/refs ", "/Volumes/Media/refs"},
      {"refs/web", data / "refs/web"},
      {"covers", data / "covers"},
      {"../up", data / "../up"},
      {"~/pics", data / "~/pics"},
      {"file://server/share", data / "server/share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intake::resolve_cache_dir_path(data, c.input), c.output) << "[" << c.input << "]";
  }
}

TEST(ResolveWebImageCacheDir, SettingsFileCases) {
  TempDir data;
  const fs::path file = data / "web_image_cache_dir.txt";
  const fs::path fallback = data / "web_image_cache";
  EXPECT_EQ(intake::resolve_web_image_cache_dir(data.path()), fallback);
  struct Case {
    std::string content;
    fs::path output;
  };
  const std::vector<Case> cases = {
      {"  \n", fallback},
      {"  /Volumes/Media/refs\n", "/Volumes/Media/refs"},
      {"refs", data / "refs"},
      {"/Volumes/\xFF\xFE", fallback},
  };
  for (const auto& c : cases) {
    write_text(file, c.content);
    EXPECT_EQ(intake::resolve_web_image_cache_dir(data.path()), c.output) << c.content;
  }
  // Resolving only computes a path: had a call above created the default folder, this would fail.
  EXPECT_FALSE(fs::exists(fallback));
}

TEST(OllamaNames, NormaliseAndDefault) {
  EXPECT_EQ(ai_gateway::normalize_ollama_model_name(" Qwen2.5VL "), "qwen2.5vl:latest");
  EXPECT_EQ(ai_gateway::normalize_ollama_model_name("Llava:13B"), "llava:13b");
  // An empty name still gets the tag, so the result is never empty and cannot be used to detect a
  // missing name.
  EXPECT_EQ(ai_gateway::normalize_ollama_model_name(""), ":latest");
  EXPECT_EQ(ai_gateway::default_local_vision_model(std::nullopt), "qwen2.5vl:3b");
  EXPECT_EQ(ai_gateway::default_local_vision_model("  "), "qwen2.5vl:3b");
  // A chosen model is trimmed but gets no ":latest", unlike in the normalising function.
  EXPECT_EQ(ai_gateway::default_local_vision_model(" llava "), "llava");
}

TEST(OllamaNames, OnlyStringNamesOfObjectsCount) {
  // Only the last entry counts: "Llava" normalises to "llava:latest". The bare string, the numeric
  // name and the "model" key are passed over, so "qwen2.5vl:3b" is not found although it appears
  // twice.
  const Json entries =
      Json::parse(R"([1, "qwen2.5vl:3b", {"name": 5}, {"model": "qwen2.5vl:3b"}, {"name": "Llava"}])");
  EXPECT_FALSE(ai_gateway::ollama_models_contain(entries, "qwen2.5vl:3b"));
  EXPECT_TRUE(ai_gateway::ollama_models_contain(entries, "llava:latest"));
  EXPECT_FALSE(ai_gateway::ollama_models_contain(Json::array(), "llava"));
}

}  // namespace
}  // namespace quillory
