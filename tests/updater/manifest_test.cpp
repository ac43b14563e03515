/*
 * Feeds small JSON manifests to the updater's readers and compares the results with expected
 * values. doc() parses the text, the readers for version, hash and size return a value or nothing,
 * and sources_of() flattens the collected download sources into pairs. The platform tests fix the
 * order in which entries are searched, which the hash, size and source tests rely on. The expected
 * keys are those of an x86-64 Linux build.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace quillory::updater {
namespace {

// The result is dereferenced unchecked, so the text has to be valid JSON.
SortedJson doc(std::string_view text) {
  return *parse_sorted_json(text);
}

// Keeps the order of the sources and takes each URL as href() gives it, so expected URLs are
// written in normalized form.
std::vector<std::pair<std::string, std::string>> sources_of(const SortedJson& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : collect_update_sources(m)) out.emplace_back(s.name, s.url.href());
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The key is picked by presence and its value judged afterwards: "latest" is read just when
// "version" is absent, so a null, a number or blanks under "version" give nothing. Trimming also
// covers Unicode spaces such as U+3000.
TEST(ManifestVersion, Table) {
  struct Case {
    const char* manifest;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {R"({"version":"1.2.3"})", "1.2.3"},
      {R"({"version":" 1.2.3 \u3000"})", "1.2.3"},
      {R"({"latest":"  2.0.0  "})", "2.0.0"},
      {R"({"version":7,"latest":"2.0.0"})", std::nullopt},  // a present "version" wins even when unusable
      {R"({"version":"   ","latest":"2.0.0"})", std::nullopt},
      {R"({"version":null,"latest":"2.0.0"})", std::nullopt},
      {R"({"latest":3})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["1.2.3"])", std::nullopt},
      {R"("1.2.3")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_manifest_version(doc(c.manifest)), c.version) << c.manifest;
}

TEST(ManifestSha256, Table) {
  struct Case {
    const char* manifest;
    std::optional<std::string> sha;
  };
  // A platform entry that holds the field beats the top level even with a wrong kind: 5 gives
  // nothing, not "TOP". An entry without the field is passed over, so linux-x86_64 with just a
  // size leaves the choice to linux-amd64.
  const Case cases[] = {
      {R"({"sha256":" ab cd\tef 01 "})", "ABCDEF01"},
      {R"({"sha256":"ab\u00a0cd\u2003ef"})", "ABCDEF"},  // Unicode spaces go too
      {R"({"sha256":"   "})", std::nullopt},
      {R"({"sha256":""})", std::nullopt},
      {R"({"sha256":"xyzé"})", "XYZé"},  // only ASCII letters change; no hex check here
      {R"({"sha256":12})", std::nullopt},
      {R"({"platforms":{"linux-x86_64":{"size":1},"linux-amd64":{"sha256":"arm"}},"sha256":"top"})",
       "ARM"},
      {R"({"platforms":{"linux-x86_64":{"sha256":5}},"sha256":"top"})", std::nullopt},
      {R"({"platforms":{"darwin-aarch64":{"sha256":"mac"}},"sha256":"top"})", "TOP"},
      {R"({"platforms":{"linux-universal":{"sha256":"mac"}},"sha256":"top"})", "MAC"},
      {R"({"platforms":["x"],"sha256":"top"})", "TOP"},
      {R"({"platforms":{"linux-x86_64":"flat"},"sha256":"top"})", "TOP"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_manifest_sha256(doc(c.manifest)), c.sha) << c.manifest;
}

TEST(ManifestSize, Table) {
  struct Case {
    const char* manifest;
    std::optional<uint64_t> size;
  };
  // The limit is 2^64 - 1, and one more gives nothing instead of wrapping. Numbers must be written
  // as integers, so 1024.0 and 1e3 fail though they are whole. Strings are trimmed and may carry
  // one plus sign before the digits.
  const Case cases[] = {
      {R"({"size":2048})", 2048},
      {R"({"size":0})", 0},
      {R"({"size":18446744073709551615})", 18446744073709551615ull},
      {R"({"size":18446744073709551616})", std::nullopt},
      {R"({"size":1024.0})", std::nullopt},
      {R"({"size":1e3})", std::nullopt},
      {R"({"size":-5})", std::nullopt},
      {R"({"size":"+123"})", 123},
      {R"({"size":" 77 "})", 77},
      {R"({"size":"++1"})", std::nullopt},
      {R"({"size":"-1"})", std::nullopt},
      {R"({"size":""})", std::nullopt},
      {R"({"size":"10MB"})", std::nullopt},
      {R"({"size":"1 0"})", std::nullopt},
      {R"({"size":"18446744073709551615"})", 18446744073709551615ull},
      {R"({"size":"18446744073709551616"})", std::nullopt},
      {R"({"size":true})", std::nullopt},
      {R"({"size":null})", std::nullopt},
      {R"({"platforms":{"linux-amd64":{"size":"9"}},"size":1})", 9},
      {R"({"platforms":{"linux-amd64":{"size":"x"}},"size":1})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_manifest_size(doc(c.manifest)), c.size) << c.manifest;
}

TEST(ManifestPlatformKeys, CandidatesInKeyOrder) {
  // Another platform's entries, and this platform's for another architecture, are never read.
  auto m = doc(
      R"({"platforms":{"linux-x86_64":{},"linux-gnu":{},"Linux-Portable":{},"darwin-aarch64":{},"linux-aarch64":{},"macos-universal":{}}})");
  // The three fixed keys come first whether or not the manifest has them, then its other matching
  // keys in byte order: "L" sorts before "l", so Linux-Portable precedes linux-gnu although the
  // manifest lists it later.
  EXPECT_EQ(platform_keys_for_manifest(m),
            (std::vector<std::string>{"linux-x86_64", "linux-amd64", "linux-x64", "Linux-Portable", "linux-gnu"}));
  EXPECT_EQ(platform_keys_for_manifest(doc(R"({"platforms":[1]})")).size(), 3u);
  EXPECT_EQ(platform_keys_for_manifest(doc("[]")).size(), 3u);
}

TEST(ManifestPlatformField, FirstCandidateEntryHoldingTheField) {
  auto m = doc(R"({"platforms":{"linux-x86_64":{"url":"a"},"linux-x64":{"sha256":"x","size":1},
                                "linux-amd64":{"size":null}}})");
  // linux-amd64 is searched before linux-x64, so its null is found and the 1 is not reached.
  ASSERT_TRUE(lookup_platform_field(m, "size"));
  EXPECT_TRUE(lookup_platform_field(m, "size")->is_null()) << "any JSON kind counts as present";
  EXPECT_EQ(*lookup_platform_field(m, "sha256"), "x");
  EXPECT_FALSE(lookup_platform_field(m, "urls"));
  EXPECT_FALSE(lookup_platform_field(doc(R"({"platforms":"x"})"), "size"));
}

TEST(ManifestSources, OrderNamesAndDeduplication) {
  auto m = doc(R"({
    "url": "https://example.org/legacy.tar",
    "urls": [
      "https://gitee.com/q/releases/a.tar",
      {"name": "  Mirror  ", "url": "https://mirror.example.net/a.tar"},
      {"name": "   ", "url": "https://github.com/q/releases/a.tar"},
      {"url": "https://198.51.100.7/github.com/a.tar"},
      {"name": "no url"},
      {"name": "bad kind", "url": 5},
      7,
      null
    ],
    "platforms": {
      "linux-x86_64": {"url": "https://gitee.com/q/releases/a.tar"},
      "linux-amd64": {"urls": ["https://cdn.example.com/arm.tar"], "url": "https://cdn.example.com/arm2.tar"},
      "darwin-aarch64": {"url": "https://cdn.example.com/mac.tar"},
      "linux-aarch64": {"url": "https://cdn.example.com/arm64.tar"},
      "linux-x": "not an object"
    }
  })");
  ::testing::internal::CaptureStderr();
  auto got = sources_of(m);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "duplicates and wrong kinds are silent";
  // Top-level urls come first, then the platform entries in key order, each with urls before url,
  // and the top-level url last. A blank or missing name in urls is filled from the host, so
  // github.com in the path of an IP address does not count. The linux-x86_64 entry adds nothing,
  // since its URL is already listed.
  EXPECT_EQ(got, (Pairs{
                     {"Gitee 国内镜像", "https://gitee.com/q/releases/a.tar"},
                     {"Mirror", "https://mirror.example.net/a.tar"},
                     {"GitHub Release", "https://github.com/q/releases/a.tar"},
                     {"更新源", "https://198.51.100.7/github.com/a.tar"},
                     {"更新源", "https://cdn.example.com/arm.tar"},
                     {"linux-amd64 url", "https://cdn.example.com/arm2.tar"},
                     {"Legacy url", "https://example.org/legacy.tar"},
                 }));
}

TEST(ManifestSources, SameUrlKeepsItsFirstNameAndPlace) {
  auto m = doc(
      R"({"urls":["HTTPS://Example.COM:443/a"],"platforms":{"linux-x86_64":{"url":"https://example.com/a"}},
                   "url":"https://example.com/b"})");
  // Scheme and host are lower-cased and the default port 443 is dropped before comparing, so both
  // spellings are one URL and the platform entry is the duplicate.
  EXPECT_EQ(sources_of(m),
            (Pairs{{"更新源", "https://example.com/a"}, {"Legacy url", "https://example.com/b"}}));
}

TEST(ManifestSources, PlatformsAsArrayAddNothing) {
  auto m = doc(R"({"platforms":[{"url":"https://example.com/p"}],"url":"https://example.com/top"})");
  EXPECT_EQ(sources_of(m), (Pairs{{"Legacy url", "https://example.com/top"}}));
  EXPECT_TRUE(sources_of(doc("[]")).empty());
  EXPECT_TRUE(sources_of(doc(R"("https://example.com/a")")).empty());
}

TEST(ManifestSources, InvalidUrlsAreLoggedAndSkipped) {
  auto m = doc(R"({"urls":["not a url","[x](https://example.com/a) more","", "  "]})");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(sources_of(m).empty());
  // Four entries give two messages: the empty and the blank one are dropped silently. The text
  // after the closing parenthesis keeps the link from being unwrapped, so the whole entry is tried
  // as a URL.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[app-update] skip invalid update url: not a url\n"
            "[app-update] skip invalid update url: [x](https://example.com/a) more\n");
}

TEST(ManifestSources, SchemeIsNotRestrictedHere) {
  auto got = sources_of(doc(R"({"urls":["ftp://gitee.com/a","file:///tmp/a"]})"));
  // The ftp source still gets its name from the host; a file URL without a host takes the general
  // name.
  EXPECT_EQ(got, (Pairs{{"Gitee 国内镜像", "ftp://gitee.com/a"}, {"更新源", "file:///tmp/a"}}));
}

TEST(MarkdownLink, Table) {
  struct Case {
    const char* text;
    const char* url;
  };
  // A link needs a closing parenthesis at the end of the trimmed text; otherwise that text comes
  // back whole, as with "[d](". Spaces around the target go as well, and an empty target gives an
  // empty string.
  const Case cases[] = {
      {"[download](https://example.com/a.tar)", "https://example.com/a.tar"},
      {"  [d]( https://example.com/a )  ", "https://example.com/a"},
      {"[d](https://example.com/a_(1))", "https://example.com/a_(1"},  // every trailing ")" goes
      {"[d](https://example.com/a))))", "https://example.com/a"},
      {"[d](x)](y)", "x)](y"},  // the first "](" counts
      {"[d]()", ""},
      {"[d](", "[d]("},
      {"https://example.com/plain", "https://example.com/plain"},
      {"  https://example.com/plain\t", "https://example.com/plain"},
      {"[d](https://example.com/a) tail", "[d](https://example.com/a) tail"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_markdown_link_url(c.text), c.url) << c.text;
}

TEST(ManifestSources, MarkdownTargetsAreUnwrapped) {
  // The raw string needs the delimiter j because the JSON holds a parenthesis followed by a quote,
  // which would end a plain one.
  auto got = sources_of(doc(R"j({"urls":[{"name":"Docs","url":"[here](https://github.com/q/a.tar)"}]})j"));
  EXPECT_EQ(got, (Pairs{{"Docs", "https://github.com/q/a.tar"}}));
}

}  // namespace
}  // namespace quillory::updater
