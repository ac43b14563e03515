// The chat web search against loopback fakes reached under public-looking names: the resolve
// list of test builds maps each name onto an address that the address rules judge, and the
// connection then goes to the fake on 127.0.0.1.
#include "chat/search/web_search.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "support/text.h"
#include "support/url.h"
#include "testing/loopback_server.h"
#include "testing/test_support.h"

namespace quillory::chat_search {
namespace {

using quillory::testing::LoopbackServer;
using quillory::testing::TestRequest;
using quillory::testing::TestResponder;

// Numbers the words so that a test can tell where an excerpt begins: ("news", 40) gives "news 0
// news 1" and so on up to "news 39", with a blank after each number.
std::string long_text(std::string_view word, size_t words) {
  std::string out;
  for (size_t i = 0; i < words; ++i) out += fmt::format("{} {} ", word, i);
  return out;
}

// The menu and the script are bait: an excerpt with "menu" or "secret" in it took in more than the
// article's text. The doubled braces in the style rule are fmt's escape for single ones.
std::string article_page(std::string_view word) {
  return fmt::format(
      "<html><head><style>p {{ color: red }}</style></head><body><nav>menu</nav><article>"
      "<script>var secret = 1;</script><p>{}</p></article></body></html>",
      long_text(word, 40));
}

// Entities are decoded in one pass: &amp;lt; becomes &lt; and stops there. The fifth case shows
// that tags which appear only through decoding are dropped too, the fourth that the ideographic
// space U+3000 counts as a blank, and the last that a lone > goes as well.
TEST(ChatWebSearchText, DecodesEntitiesOnceAndDropsMarkup) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a &amp;lt; b", "a &lt; b"},
      {"one<br/>two", "one two"},
      {"<![CDATA[x &quot;y&quot;]]>", "x \"y\""},
      {"  many \t\n  blanks\u3000here ", "many blanks here"},
      {"it&#39;s &apos;q&apos; &lt;b&gt;bold&lt;/b&gt;", "it's 'q' bold"},
      {"a > b", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_html_text(c.in), c.out) << c.in;
}

TEST(ChatWebSearchText, PageExcerptTakesTheMainRegionWithinBounds) {
  auto text = extract_page_text(article_page("alpha"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("menu"), std::string::npos);
  EXPECT_EQ(text->find("secret"), std::string::npos);
  EXPECT_TRUE(text->starts_with("alpha 0 alpha 1")) << *text;
  // Text this short gives no excerpt at all, which callers must tell apart from an empty one.
  EXPECT_FALSE(extract_page_text("<body><p>short text</p></body>"));
  auto longest = extract_page_text("<main>" + long_text("文字", 3000) + "</main>");
  ASSERT_TRUE(longest);
  // The limit counts characters, not bytes. The 3000 numbered words run far past it, and since
  // each Chinese character takes three bytes in UTF-8, a limit in bytes would leave fewer
  // characters than expected here.
  EXPECT_EQ(utf8_length(*longest), kMaxExcerptChars);
  // A removed block leaves one blank behind, so the words on its two sides don't run together. A
  // block that is never closed reaches to the end of the input, which is why the "y" is gone.
  EXPECT_EQ(strip_html_tag_blocks("a<SCRIPT>x</script>b<style>y"), "a b ");
  // The tag name matches in either case, and an unquoted attribute doesn't hide the element.
  EXPECT_EQ(element_inner_html("<Main id=m>in</main>", "main").value_or("-"), "in");
}

TEST(ChatWebSearchText, NewsWordsAndTimestamps) {
  EXPECT_TRUE(is_news_query("今天 天气"));
  EXPECT_TRUE(is_news_query("LATEST rust release"));
  EXPECT_FALSE(is_news_query("rust borrow checker"));
  // The input is in nanoseconds. The fraction has no digits, three, six or nine, whichever is the
  // shortest that loses nothing: 120 ms print as .120, 1 µs as .000001 and 7 ns as .000000007.
  EXPECT_EQ(rfc3339_utc(1'700'000'000'000'000'000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000'120'000'000), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000'000'001'000), "2023-11-14T22:13:20.000001+00:00");
  EXPECT_EQ(rfc3339_utc(1'700'000'000'000'000'007), "2023-11-14T22:13:20.000000007+00:00");
}

TEST(ChatWebSearchAddresses, OnlyPublicHostsPass) {
  const char* refused[] = {
      "http://localhost/",
      "http://app.localhost/",
      "http://printer.local/",
      "ftp://example.com/",
      "http://127.0.0.1/",
      "http://127.1/",
      "http://0x7f.0.0.1/",
      "http://2130706433/",
      "http://0177.0.0.1/",
      "http://0.0.0.0/",
      "http://0.1.2.3/",
      "http://10.0.0.1/",
      "http://100.64.0.1/",
      "http://100.127.255.254/",
      "http://169.254.169.254/",
      "http://172.16.0.1/",
      "http://172.31.255.255/",
      "http://192.168.1.1/",
      "http://224.0.0.1/",
      "http://239.255.255.250/",
      "http://240.0.0.1/",
      "http://255.255.255.255/",
      "http://[::]/",
      "http://[::1]/",
      "http://[fe80::1]/",
      "http://[fec0::1]/",
      "http://[fc00::1]/",
      "http://[fd12:3456::1]/",
      "http://[ff02::1]/",
      "http://[64:ff9b::7f00:1]/",
      "http://[::ffff:127.0.0.1]/",
      "http://[::ffff:192.168.0.1]/",
      "http://[::ffff:7f00:1]/",
      "http://[::127.0.0.1]/",
      "not a url",
  };
  for (const char* url : refused) EXPECT_FALSE(is_public_http_url(url)) << url;
  const char* allowed[] = {"https://example.com/a",
                           "http://8.8.8.8/",
                           "http://100.128.0.1/",
                           "http://172.32.0.1/",
                           "http://[2001:4860:4860::8888]/",
                           "http://[::ffff:8.8.8.8]/",
                           "http://223.255.255.1/"};
  for (const char* url : allowed) EXPECT_TRUE(is_public_http_url(url)) << url;
  // Redirect hops are judged before they are asked (the only check left when a proxy dials).
  net::ClientOptions options;
  // The rules are hooks in the client options, called directly here without any connection.
  // redirect_rule gets the next address and those already visited; peer_address_allowed gets a
  // bare IP address as text.
  restrict_to_public_addresses(options);
  const std::vector<std::string> visited = {"https://example.com/"};
  EXPECT_FALSE(options.redirect_rule("http://192.168.1.1/x", visited));
  EXPECT_FALSE(options.redirect_rule("http://0x7f.1/x", visited));
  EXPECT_TRUE(options.redirect_rule("https://example.org/x", visited));
  // The target is the one that was allowed just above, so this refusal comes from the list of
  // visited addresses: eleven of them are too many.
  EXPECT_FALSE(
      options.redirect_rule("https://example.org/x", std::vector<std::string>(11, "https://example.com/")));
  EXPECT_FALSE(options.peer_address_allowed("127.0.0.1"));
  EXPECT_TRUE(options.peer_address_allowed("203.0.113.10"));
  EXPECT_FALSE(is_public_ip_address("10.1.2.3"));
  EXPECT_FALSE(is_public_ip_address("::ffff:10.1.2.3"));
  EXPECT_TRUE(is_public_ip_address("203.0.113.9"));
}

TEST(ChatWebSearchParse, DuckDuckGoHits) {
  // Seven links give three hits. Dropped are the two whose uddg target decodes to a loopback
  // address, the one with no target, and the one whose title is empty once its tags are gone.
  const std::string page =
      "<table><tr><td><a rel=\"nofollow\" "
      "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fone%2F&amp;rut=x\" "
      "class='result-link'>First &amp; best</a></td></tr>"
      "<tr><td class='result-snippet'>The <b>first</b> snippet</td></tr>"
      "<tr><td><a href=\"//duckduckgo.com/l/?uddg=http%3A%2F%2F127.0.0.1%2Fx\" "
      "class=\"result-link\">Loop</a></td></tr>"
      "<tr><td><a href=\"//duckduckgo.com/l/?uddg=http%3A%2F%2F%5B%3A%3A1%5D%2Fx\" "
      "class=\"result-link\">Loop6</a></td></tr>"
      "<tr><td><a href='https://example.net/two' class=\"result-link\">Second</a></td></tr>"
      "<tr><td><a href=\"//duckduckgo.com/l/?x=1\" class=\"result-link\">No target</a></td></tr>"
      "<tr><td><a href='https://example.net/empty' class=\"result-link\"><b></b></a></td></tr>"
      "<tr><td><a href='https://example.net/three' class=\"result-link\">Third</a></td></tr>";
  auto hits = parse_duckduckgo_results(page, 8);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].title, "First & best");
  // The address is the percent-decoded uddg parameter alone; the rut parameter after the &amp; is
  // not part of it.
  EXPECT_EQ(hits[0].url, "https://example.org/one/");
  EXPECT_EQ(hits[0].snippet, "The first snippet");
  EXPECT_EQ(hits[1].url, "https://example.net/two");
  // A snippet belongs to the link it follows. This hit has none and must stay empty, without
  // borrowing the first hit's snippet.
  EXPECT_EQ(hits[1].snippet, "");
  EXPECT_FALSE(hits[1].published_at);
  // The limit counts hits kept, and the page has more than one to offer.
  EXPECT_EQ(parse_duckduckgo_results(page, 1).size(), 1u);
}

TEST(ChatWebSearchParse, FeedItems) {
  // Four items give two hits: the one with an ftp address and the one without a title are dropped.
  // The channel's own title must not be taken for an item's.
  const std::string feed =
      "<rss><channel><title>feed</title>"
      "<item><title>A &amp;amp; "
      "B</title><link>https://example.org/a</link><description><![CDATA[<p>desc</p>]]>"
      "</description><pubDate>Tue, 01 Oct 2024 08:00:00 GMT</pubDate></item>"
      "<item><title>ftp</title><link>ftp://example.org/f</link></item>"
      "<item><link>https://example.org/untitled</link></item>"
      "<item><title>Bare</title><link>https://example.org/b</link><pubDate></pubDate></item>";
  auto hits = parse_rss_items(feed, 8);
  ASSERT_EQ(hits.size(), 2u);
  // Decoded once, as in page text: the feed's &amp;amp; comes out as &amp;.
  EXPECT_EQ(hits[0].title, "A &amp; B");
  EXPECT_EQ(hits[0].snippet, "desc");
  EXPECT_EQ(hits[0].published_at.value_or("-"), "Tue, 01 Oct 2024 08:00:00 GMT");
  EXPECT_EQ(hits[1].snippet, "");
  // An empty pubDate counts as no date, the same as a missing element.
  EXPECT_FALSE(hits[1].published_at);
  // The element with an attribute is passed over: the match is on the bare tag, and its text is
  // trimmed.
  EXPECT_EQ(extract_xml_tag_text("<a x=1>no</a><a> yes </a>", "a").value_or("-"), "yes");
}

// One fake for every host: it answers by Host header and path and counts what it was asked.
class SearchFakes : public ::testing::Test {
 protected:
  using Answer = std::function<void(const TestRequest&, TestResponder&)>;

  // The handler looks up "host/path" in answers_, counts the request in hits_, and replies 404
  // when the test has set nothing for it. Tests fill the map through answer, html and redirect
  // before they search.
  SearchFakes()
      : server_([this](const TestRequest& r, TestResponder& out) {
          std::string host = to_lower_ascii(r.header("host").value_or(""));
          // The port is cut off, so the keys in the maps don't depend on which port the server
          // got.
          host = host.substr(0, host.find(':'));
          // Through a forwarding proxy the target comes in absolute form.
          std::string path = r.path();
          if (path.starts_with("http://")) path = path.substr(std::min(path.find('/', 7), path.size()));
          Answer answer;
          {
            std::lock_guard lock(mutex_);
            // Counted before the lookup, so a request that ends in 404 shows up as well. The tests
            // that expect a count of zero rely on this.
            ++hits_[host + path];
            auto it = answers_.find(host + path);
            if (it != answers_.end()) answer = it->second;
          }
          // The answer is a copy and runs outside the lock, so one that writes a long body holds
          // up neither other requests nor a test that calls hits().
          if (answer)
            answer(r, out);
          else
            out.respond(404, {}, "none");
        }) {
    // Entries have the form name:port:address, with IPv6 in brackets. They carry the fake's port
    // because that is the port the tests' addresses name.
    const std::string port = std::to_string(server_.port());
    std::vector<std::string> entries;
    for (const char* name : {"ddg.search.test", "bing.search.test", "news.example.org", "docs.example.org",
                             "blog.example.org", "wiki.example.org", "more.example.org", "jump.example.org"})
      entries.push_back(fmt::format("{}:{}:203.0.113.10", name, port));
    // Public names whose DNS answer is private, and the private addresses a redirect may name.
    entries.push_back(fmt::format("intranet.example.org:{}:10.1.2.3", port));
    entries.push_back(fmt::format("cgnat.example.org:{}:100.64.9.9", port));
    entries.push_back(fmt::format("router.example.org:{}:192.168.1.20", port));
    entries.push_back(fmt::format("v6.example.org:{}:[fd00::5]", port));
    entries.push_back(fmt::format("mapped.example.org:{}:[::ffff:10.9.9.9]", port));
    entries.push_back(fmt::format("lab.example.org:{}:172.20.0.4", port));
    // Names on this machine's own loopback.
    entries.push_back(fmt::format("loop.example.org:{}:127.0.0.1", port));
    entries.push_back(fmt::format("loop6.example.org:{}:[::1]", port));
    entries.push_back(fmt::format("loopnet.example.org:{}:127.3.4.5", port));
    net::testing::set_resolve_list_for_tests(entries);
    endpoints_.duckduckgo = url("ddg.search.test", "");
    endpoints_.bing = url("bing.search.test", "");
  }
  // The resolve list is not a member and would outlive the fixture; clearing it keeps these names
  // out of the next test.
  ~SearchFakes() override { net::testing::set_resolve_list_for_tests({}); }

  std::string url(std::string_view host, std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, server_.port(), path);
  }
  // Takes the same lock as the handler, because a test may set an answer while the server is
  // already running. Setting one for a known key replaces the old one.
  void answer(const std::string& host_path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[host_path] = std::move(a);
  }
  void html(const std::string& host_path, std::string body, std::string type = "text/html; charset=utf-8") {
    // Body and type are captured by value: the answer runs on a later request, when the arguments
    // are gone.
    answer(host_path, [body, type](const TestRequest&, TestResponder& out) {
      std::vector<std::pair<std::string, std::string>> headers;
      // An empty type sends no Content-Type header at all, which is a different case from a wrong
      // type.
      if (!type.empty()) headers.emplace_back("Content-Type", type);
      out.respond(200, headers, body);
    });
  }
  void redirect(const std::string& host_path, std::string location) {
    answer(host_path, [location](const TestRequest&, TestResponder& out) {
      out.respond(302, {{"Location", location}}, "");
    });
  }
  int hits(const std::string& host_path) {
    std::lock_guard lock(mutex_);
    // A key that was never asked for gets a fresh entry of 0, so zero means that no such request
    // arrived.
    return hits_[host_path];
  }
  // Matches the path for any host and without the query, which stays in the request's target. A
  // page path used under two hosts would return both.
  std::vector<TestRequest> requests_for(std::string_view path) const {
    std::vector<TestRequest> out;
    for (const TestRequest& r : server_.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }
  // A result page whose links go straight to the given addresses.
  std::string ddg_page(const std::vector<std::string>& targets) const {
    std::string page = "<html><body><table>";
    for (size_t i = 0; i < targets.size(); ++i)
      page += fmt::format(
          "<tr><td><a rel='nofollow' href='{}' class='result-link'>Hit {}</a></td></tr>"
          "<tr><td class='result-snippet'>snippet {}</td></tr>",
          targets[i], i, i);
    return page + "</table></body></html>";
  }
  // The directory stands in for the user's data: a network_proxy.txt in it sends the search
  // through that proxy, as the tinyproxy test does.
  Result<Json> search(const std::string& query, size_t limit = 6) {
    return run_chat_web_search(dir_.path(), query, limit, endpoints_);
  }

  quillory::testing::TempDir dir_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  // Declared after the mutex and the maps because its handler uses them: they exist before the
  // server can answer and are destroyed after it.
  LoopbackServer server_;
  SearchEndpoints endpoints_;
};

TEST_F(SearchFakes, MergesSourcesDeduplicatesAndExcerptsTheFirstFourPages) {
  html("ddg.search.test/lite/", ddg_page({url("news.example.org", "/a/"), url("docs.example.org", "/b"),
                                          url("blog.example.org", "/c")}));
  // The first item is the first DuckDuckGo hit without its trailing slash, and the two count as
  // one address. That leaves 3 + 2 = 5 results. The same feed answers the web and the news
  // request, so its items arrive twice and still appear once.
  const std::string feed = fmt::format(
      "<rss><channel><item><title>Again</title><link>{}</link></item>"
      "<item><title>Wiki</title><link>{}</link><description>w</description><pubDate>today</pubDate></item>"
      "<item><title>More</title><link>{}</link></item></channel></rss>",
      to_lower_ascii(url("NEWS.example.org", "/a")), url("wiki.example.org", "/d"),
      url("more.example.org", "/e"));
  html("bing.search.test/search", feed, "application/rss+xml");
  html("bing.search.test/news/search", feed, "application/rss+xml");
  html("news.example.org/a/", article_page("news"));
  html("docs.example.org/b", "<body>" + long_text("plain", 40) + "</body>", "");
  html("blog.example.org/c", article_page("blog"), "image/png");
  html("wiki.example.org/d", "<main>too short</main>");
  html("more.example.org/e", article_page("more"));

  // The query counts as news, so the news feed is asked besides the web feed; its Chinese part
  // shows how the address is encoded.
  auto result = search("rust 最新 release");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ((*result)["query"], "rust 最新 release");
  EXPECT_EQ((*result)["provider"], kProvider);
  const Json& results = (*result)["results"];
  ASSERT_EQ(results.size(), 5u) << results.dump();
  // The hit found first wins: its address keeps the trailing slash that the feed's copy lacks.
  EXPECT_EQ(results[0]["url"], url("news.example.org", "/a/"));
  EXPECT_TRUE(results[0]["content"].get<std::string>().starts_with("news 0 news 1"));
  EXPECT_TRUE(results[1]["content"].get<std::string>().starts_with("plain 0"));  // no content type: read
  EXPECT_FALSE(results[2].contains("content"));                                  // image/png
  EXPECT_EQ(results[3]["publishedAt"], "today");
  EXPECT_FALSE(results[3].contains("content"));  // shorter than the least excerpt
  EXPECT_FALSE(results[4].contains("content"));  // fifth hit: not fetched
  EXPECT_EQ(hits("more.example.org/e"), 0);
  // A hit without a date has the key with a null value, whereas a missing excerpt leaves the
  // content key out altogether.
  EXPECT_TRUE(results[0]["publishedAt"].is_null());

  auto ddg = requests_for("/lite/");
  ASSERT_EQ(ddg.size(), 1u);
  // Blanks become + and the UTF-8 bytes of other characters are percent-encoded: 最 is E6 9C 80.
  EXPECT_EQ(ddg[0].target, "/lite/?q=rust+%E6%9C%80%E6%96%B0+release");
  EXPECT_EQ(ddg[0].header("user-agent").value_or(""),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/128 Safari/537.36");
  EXPECT_EQ(ddg[0].header("accept-language").value_or(""), "zh-CN,zh;q=0.9,en;q=0.8");
  auto web = requests_for("/search");
  ASSERT_EQ(web.size(), 1u);
  EXPECT_NE(web[0].target.find("format=RSS"), std::string::npos);
  EXPECT_NE(web[0].target.find("&setlang=zh-hans&cc=CN"), std::string::npos);
  auto news = requests_for("/news/search");
  ASSERT_EQ(news.size(), 1u);
  // Language and country go to the web feed only; the news request has to do without them.
  EXPECT_EQ(news[0].target.find("setlang"), std::string::npos);
  EXPECT_EQ(news[0].header("accept").value_or(""), "application/rss+xml, application/xml, text/xml");
  EXPECT_EQ(requests_for("/b")[0].header("accept").value_or(""),
            "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.2");
}

TEST_F(SearchFakes, NoNewsFeedWithoutNewsWordsAndFailureWhenNothingAnswers) {
  answer("ddg.search.test/lite/",
         [](const TestRequest&, TestResponder& out) { out.respond(503, {}, "busy"); });
  // Nothing is set for Bing, so the fake answers 404 there. With both sources failing the search
  // is an error, not an empty list of results.
  auto result = search("borrow checker");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "联网搜索没有返回可用结果，请更换关键词重试");
  EXPECT_EQ(hits("bing.search.test/news/search"), 0);
  // Asked once: a failed source is not tried again.
  EXPECT_EQ(hits("bing.search.test/search"), 1);
}

// Every hostile page address: a public-looking name whose address is private, a literal in a
// numeric form, a redirect to either. None is requested; the search still answers.
TEST_F(SearchFakes, PagesOnNonPublicAddressesAreNeverRequested) {
  struct Case {
    std::string hit;       // the hit's address
    std::string must_not;  // host/path the fake must never see
  };
  const std::string port = std::to_string(server_.port());
  redirect("jump.example.org/to-name", url("intranet.example.org", "/secret"));
  redirect("jump.example.org/to-literal", url("192.168.1.20", "/secret"));
  redirect("jump.example.org/to-v6", url("[fd00::5]", "/secret"));
  redirect("jump.example.org/to-numeric", fmt::format("http://2130706433:{}/secret", port));
  // Two hops: this leads to /to-name, which leads to the private name, so the rule has to hold
  // past the first redirect.
  redirect("jump.example.org/twice", url("jump.example.org", "/to-name"));
  const std::vector<Case> cases = {
      {url("intranet.example.org", "/secret"), "intranet.example.org/secret"},
      {url("cgnat.example.org", "/secret"), "cgnat.example.org/secret"},
      {url("v6.example.org", "/secret"), "v6.example.org/secret"},
      {url("mapped.example.org", "/secret"), "mapped.example.org/secret"},
      {url("lab.example.org", "/secret"), "lab.example.org/secret"},
      {url("jump.example.org", "/to-name"), "intranet.example.org/secret"},
      {url("jump.example.org", "/to-literal"), "192.168.1.20/secret"},
      {url("jump.example.org", "/to-v6"), "[fd00::5]/secret"},
      {url("jump.example.org", "/to-numeric"), "127.0.0.1/secret"},
      {url("jump.example.org", "/twice"), "intranet.example.org/secret"},
  };
  // Articles stand ready behind the forbidden names, such as intranet.example.org. A request let
  // through there would bring back content, not a 404 that looks just like a refusal.
  for (const char* host : {"intranet.example.org", "cgnat.example.org", "v6.example.org",
                           "mapped.example.org", "lab.example.org", "192.168.1.20", "[fd00::5]", "127.0.0.1"})
    html(std::string(host) + "/secret", article_page("secret"));
  net::HttpClient page_client([] {
    net::ClientOptions options = net::standard_client_options(5);
    // Without a proxy the client connects to the page's own address, so the check of the peer
    // address is at work here along with the redirect rule.
    options.proxy_mode = net::ProxyMode::None;
    restrict_to_public_addresses(options);
    return options;
  }());
  for (const Case& c : cases) {
    EXPECT_FALSE(fetch_page_content(page_client, c.hit)) << c.hit;
    // A missing excerpt could also come from a page that failed to load; the count shows that the
    // request itself was never made.
    EXPECT_EQ(hits(c.must_not), 0) << c.hit;
  }
  // The same rule inside a whole search: the private hit keeps no content, the others do.
  html("ddg.search.test/lite/",
       ddg_page({url("intranet.example.org", "/secret"), url("jump.example.org", "/to-name"),
                 url("news.example.org", "/ok")}));
  html("news.example.org/ok", article_page("fine"));
  // The three targets are within the first four hits, whose pages are fetched, so a missing
  // excerpt comes from the address rule and not from a hit's position.
  auto result = search("anything", 3);
  ASSERT_TRUE(result) << result.error().text();
  const Json& results = (*result)["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].contains("content"));
  EXPECT_FALSE(results[1].contains("content"));
  EXPECT_TRUE(results[2].contains("content"));
  // The first hit names this page directly and the second reaches it by redirect, so one count
  // covers both ways.
  EXPECT_EQ(hits("intranet.example.org/secret"), 0);
}

// With the user's proxy the connection goes to the proxy, whose address says nothing of the
// page's: the names' own addresses are judged before the proxy is asked for them. tinyproxy
// forwards everything to the fake, so a page it was asked for would be answered.
TEST_F(SearchFakes, WithAProxyNamesOnLoopbackAreRefusedBeforeTheProxyIsAsked) {
  auto tiny = quillory::testing::start_tinyproxy(dir_.path(),
                                                 fmt::format("Upstream http 127.0.0.1:{}\n", server_.port()));
  ASSERT_TRUE(tiny) << "tinyproxy did not start";
  // The search reads its proxy from this file, so it must be written before the first search.
  quillory::testing::write_text(dir_.path() / "network_proxy.txt", tiny->url);
  const char* loopback_names[] = {"loop.example.org", "loopnet.example.org", "loop6.example.org"};
  // The pages exist on the fake, and the proxy would fetch them if asked: the counts at the end
  // show that it wasn't.
  for (const char* host : loopback_names) html(std::string(host) + "/secret", article_page("secret"));
  // The third is reached by a redirect from a public page: that hop is judged the same way.
  redirect("jump.example.org/to-loop6", url("loop6.example.org", "/secret"));
  // Four targets and a limit of four keep each of them among the pages that are fetched; the
  // public one comes last, so three refusals in a row must not end the fetching.
  const std::vector<std::string> targets = {url("loop.example.org", "/secret"),
                                            url("loopnet.example.org", "/secret"),
                                            url("jump.example.org", "/to-loop6"), url("news.example.org", "/ok")};
  html("news.example.org/ok", article_page("fine"));
  html("ddg.search.test/lite/", ddg_page(targets));
  // The refusal has to hold on later searches too, with the same proxy and the same names. The
  // counts below come to three, one for each round.
  for (int round = 0; round < 3; ++round) {
    auto result = search("anything", 4);
    ASSERT_TRUE(result) << result.error().text();
    const Json& results = (*result)["results"];
    ASSERT_EQ(results.size(), 4u) << results.dump();
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(results[i].contains("content")) << results[i]["url"];
    // The public page still comes through the proxy.
    ASSERT_TRUE(results[3].contains("content")) << results.dump();
    EXPECT_TRUE(results[3]["content"].get<std::string>().starts_with("fine 0"));
  }
  for (const char* host : loopback_names) EXPECT_EQ(hits(std::string(host) + "/secret"), 0) << host;
  // The public hop is asked once a round, and only the hop after it is refused. This also shows
  // that the third page was not turned away before its redirect.
  EXPECT_EQ(hits("jump.example.org/to-loop6"), 3);
  EXPECT_EQ(hits("ddg.search.test/lite/"), 3);  // the searches themselves went through the proxy

  // A SOCKS proxy that is handed the address this side resolved: the same refusal.
  auto socks = quillory::testing::start_microsocks("socks5");
  ASSERT_TRUE(socks) << "microsocks did not start";
  // This client is built by hand, because the search itself takes its proxy from the stored file,
  // which still names tinyproxy.
  net::ClientOptions options = net::standard_client_options(5);
  ASSERT_TRUE(net::apply_chosen_proxy(options, net::ChosenProxy{socks->url, net::ProxySource::Stored}));
  restrict_to_public_addresses(options);
  const net::HttpClient page_client(options);
  EXPECT_FALSE(fetch_page_content(page_client, url("loop.example.org", "/secret")));
  EXPECT_EQ(hits("loop.example.org/secret"), 0);
}

TEST_F(SearchFakes, BodiesAreBounded) {
  // A result page far past any real one adds nothing; the feed still answers.
  answer("ddg.search.test/lite/", [this](const TestRequest&, TestResponder& out) {
    // The hit stands at the very front, but the blanks alone fill the limit and the markup takes
    // the page over it. The whole page is dropped, not cut, so the hit must not appear among the
    // results.
    std::string page = ddg_page({url("news.example.org", "/big")});
    page += std::string(kMaxSearchBodyBytes, ' ');
    out.respond(200, {{"Content-Type", "text/html"}}, page);
  });
  html("bing.search.test/search",
       fmt::format("<rss><item><title>Feed</title><link>{}</link></item></rss>",
                   url("docs.example.org", "/long")),
       "application/rss+xml");
  // A page that announces more than the limit is not read; one without a length is cut.
  html("news.example.org/big", article_page("big") + std::string(kMaxAnnouncedPageBytes, ' '));
  // Past the read limit a tag opened near the start would close and "late" words follow: cut at
  // the limit, the page has no text.
  answer("docs.example.org/long", [](const TestRequest&, TestResponder& out) {
    // With no length given, the client can't refuse the page beforehand and has to stop while
    // reading.
    if (!out.respond_head(200, {{"Content-Type", "text/html"}}, std::nullopt)) return;
    if (!out.write("<body><")) return;
    const std::string filler(50 * 1000, 'x');
    // The filler alone reaches the read limit, so the closing > and the words after it lie beyond
    // it. A write that fails, as when the client has closed the connection, ends the answer early.
    for (size_t sent = 0; sent < kMaxPageBytesRead; sent += filler.size())
      if (!out.write(filler)) return;
    out.write(">" + long_text("late", 40));
  });
  auto result = search("bounded");
  ASSERT_TRUE(result) << result.error().text();
  const Json& results = (*result)["results"];
  // Only the feed's hit is left. The hit itself survives although its page gives no text.
  ASSERT_EQ(results.size(), 1u) << results.dump();
  EXPECT_EQ(results[0]["url"], url("docs.example.org", "/long"));
  EXPECT_FALSE(results[0].contains("content")) << results[0].dump().substr(0, 200);

  // The public-address rule is not applied to this client and the page holds a full article, which
  // leaves its announced size as the ground for refusal.
  net::HttpClient page_client(net::standard_client_options(5));
  EXPECT_FALSE(fetch_page_content(page_client, url("news.example.org", "/big")));
}

}  // namespace
}  // namespace quillory::chat_search
