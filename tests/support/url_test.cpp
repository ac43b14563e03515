// The URL parser against the URL test cases of the web-platform-tests project (a copy in
// tests/data/url), plus the form serializer.
#include "support/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/json.h"

namespace quillory {
namespace {

// The corpus holds lone UTF-16 surrogates in escapes, which no UTF-8 text can carry; a browser
// turns each into U+FFFD before parsing, so the reader does the same.
std::string replace_lone_surrogates(const std::string& text) {
  auto escape_at = [&](size_t i, char lo, char hi) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 2])));
    char d = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 3])));
    return c == 'D' && d >= lo && d <= hi;
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out.append(text, i, 2);
      i += 2;
    } else if (escape_at(i, '8', 'B') && escape_at(i + 6, 'C', 'F')) {
      out.append(text, i, 12);
      i += 12;
    } else if (escape_at(i, '8', 'F')) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::filesystem::path corpus_path() {
  return std::filesystem::path(QY_TESTDATA_DIR) / "url" / "urltestdata.json";
}

Json load_corpus() {
  std::ifstream in(corpus_path());
  EXPECT_TRUE(in) << "cannot read " << corpus_path();
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = parse_json(replace_lone_surrogates(ss.str()));
  EXPECT_TRUE(doc) << doc.error().text();
  return doc ? *doc : Json::array();
}

// A clone with nothing beside it must hold every file its tests read.
TEST(UrlCorpus, TheCorpusLiesInsideTheRepository) {
  namespace fs = std::filesystem;
  const fs::path root = fs::weakly_canonical(QY_SOURCE_DIR);
  const fs::path corpus = fs::weakly_canonical(corpus_path());
  auto [end, _] = std::mismatch(root.begin(), root.end(), corpus.begin(), corpus.end());
  EXPECT_EQ(end, root.end()) << corpus << " lies outside " << root;
  EXPECT_TRUE(fs::is_regular_file(corpus)) << corpus;
  EXPECT_TRUE(fs::is_regular_file(corpus.parent_path() / "README.md"))
      << "the corpus needs its source and licence";
  EXPECT_EQ(load_corpus().size(), 682u);
}

TEST(UrlCorpus, EveryCasePasses) {
  const Json corpus = load_corpus();
  int cases = 0, checked = 0, failures = 0;
  for (const Json& entry : corpus) {
    if (!entry.is_object()) continue;
    ++cases;
    const std::string input = entry["input"].get<std::string>();
    std::optional<Url> base;
    if (entry["base"].is_string()) {
      auto parsed = parse_url(entry["base"].get<std::string>());
      ASSERT_TRUE(parsed) << "base " << entry["base"];
      base = *parsed;
    }
    auto got = parse_url(input, base ? &*base : nullptr);
    const bool expect_failure = entry.value("failure", false);
    ++checked;
    if (expect_failure) {
      if (got) {
        ++failures;
        ADD_FAILURE() << "should fail: " << input << " base " << entry["base"] << " got " << got->href();
      }
      continue;
    }
    if (!got) {
      ++failures;
      ADD_FAILURE() << "failed: " << input << " base " << entry["base"] << ": " << got.error().text();
      continue;
    }
    const Url& u = *got;
    const std::string fields[][2] = {
        {"href", u.href()},
        {"protocol", u.scheme + ":"},
        {"username", u.username},
        {"password", u.password},
        {"host", u.host_with_port()},
        {"hostname", u.host.value_or("")},
        {"port", u.port ? std::to_string(*u.port) : ""},
        {"pathname", u.pathname()},
        {"search", u.search()},
        {"hash", u.hash()},
    };
    for (const auto& [key, value] : fields) {
      if (entry[key].get<std::string>() != value) {
        ++failures;
        ADD_FAILURE() << input << " base " << entry["base"] << ": " << key << " is " << value << ", expected "
                      << entry[key];
        break;
      }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(cases, 600);
  EXPECT_EQ(checked, cases);
  std::printf("url corpus: %d of %d cases checked\n", checked, cases);
}

// International host names as users paste them, beside the corpus.
TEST(UrlHosts, InternationalNamesMapByUts46) {
  struct Case {
    const char* input;
    const char* host;  // nullptr: refused
  } cases[] = {
      {"https://例子.测试/路径", "xn--fsqu00a.xn--0zwm56d"},
      {"https://Bücher.DE:8443/x", "xn--bcher-kva.de"},
      {"https://faß.de/", "xn--fa-hia.de"},             // non-transitional: ß stays
      {"https://ＥＸＡＭＰＬＥ。com/", "example.com"},  // full-width letters and dot
      {"https://e\u0301.com/", "xn--9ca.com"},          // normalised
      {"https://a\u00ADb.com/", "ab.com"},              // soft hyphen maps to nothing
      {"https://XN--BCHER-KVA.de/", "xn--bcher-kva.de"},
      {"https://%E4%BD%A0%E5%A5%BD.cn/", "xn--6qq79v.cn"},
      {"https://☃.net/", "xn--n3h.net"},
      {"http://xn--n3h.net/", "xn--n3h.net"},
      {"https://ab--c.com/", "ab--c.com"},  // ASCII keeps its own road
      {"https://xn--a.com/", nullptr},      // broken Punycode
      {"https://xn--/", nullptr},
      {"https://\uFDD0x.com/", nullptr},             // a noncharacter
      {"https://\u0300a.com/", nullptr},             // leading combining mark
      {"https://a\u200Cb.com/", nullptr},            // joiner without its context
      {"https://\u05D0a.com/", nullptr},             // right-to-left label with a Latin letter
      {"https://%C3%28.com/", nullptr},              // not UTF-8
      {"https://\uFF05\uFF14\uFF11.com/", nullptr},  // maps to "%41": forbidden
      {"https://\u00A0x.com/", nullptr},             // maps to a space: forbidden
  };
  for (const Case& c : cases) {
    auto got = parse_url(c.input);
    if (!c.host) {
      EXPECT_FALSE(got) << c.input << " gave " << got->href();
      continue;
    }
    ASSERT_TRUE(got) << c.input << ": " << got.error().text();
    EXPECT_EQ(got->host, c.host) << c.input;
  }
  auto u = parse_url("https://Bücher.de:8443/a?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://xn--bcher-kva.de:8443/a?q#f");
  // Hosts of other schemes are opaque: no mapping.
  EXPECT_EQ(parse_url("sc://Bücher.de/")->host, "B%C3%BCcher.de");
}

TEST(UrlForms, SerializerAndParser) {
  EXPECT_EQ(form_urlencode("a b&c=d/é*-._~!"), "a+b%26c%3Dd%2F%C3%A9*-._%7E%21");
  auto pairs = parse_form_urlencoded("a=1&b=x+y%20z&&c&d=%E4%BD%A0%FF");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y z"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].second, "你\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillory
