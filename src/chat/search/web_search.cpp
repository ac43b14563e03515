/*
 * Runs a web search without an API key and returns the merged hits as JSON. run_chat_web_search
 * asks DuckDuckGo's lite page first, then Bing's news feed for news-like queries, then Bing's web
 * feed; the parsers turn each answer into SearchHit values, which are merged in that order,
 * deduplicated and cut to the limit. The first few hits then get a page excerpt through a second
 * client limited to public addresses. A source or page that fails costs only its own part; the
 * search fails when the base client can't be built or no hit is left.
 */
#include "chat/search/web_search.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

#include "support/text.h"
#include "support/time.h"
#include "support/url.h"

namespace quillory::chat_search {
namespace {

constexpr const char* kDuckDuckGoUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/128 Safari/537.36";
constexpr const char* kDuckDuckGoAccept = "text/html,application/xhtml+xml";
constexpr const char* kFeedAccept = "application/rss+xml, application/xml, text/xml";
constexpr const char* kPageAccept = "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.2";
constexpr const char* kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";

// is_news_query looks these up as substrings of a lower-cased query, so Latin entries must be
// lower case here or they would never match.
constexpr std::array<std::string_view, 19> kNewsWords = {
    "新闻", "消息", "头条", "快讯", "发布", "进展", "动态",   "事件",  "发生",    "今日",
    "今天", "昨天", "最近", "最新", "实时", "news", "latest", "today", "breaking"};
// These elements are removed with their contents. decode_html_text drops only the tags, so script
// or style source would otherwise end up in the excerpt.
constexpr std::array<std::string_view, 5> kPageTextTags = {"script", "style", "svg", "noscript", "template"};

// An unset variable and an empty one both select the fallback. Trailing slashes are removed
// because callers append paths such as "/lite/" or "/search" directly.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  std::string text = value && *value ? std::string(value) : std::string(fallback);
  while (text.ends_with('/')) text.pop_back();
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The position moves past the inserted text, so a replacement is never scanned again: "&amp;lt;"
  // turns into "&lt;" and stays so within that call. An empty `from` would keep matching and never
  // end the loop.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// The first class='name' or class="name" at or after `from`.
size_t find_class(std::string_view lower, std::string_view name, size_t from) {
  // The text must already be lower case, and the name must be the attribute's whole value. npos is
  // the largest size_t, so min picks the quote style that was found, or npos when neither was.
  size_t single = lower.find(fmt::format("class='{}'", name), from);
  size_t dbl = lower.find(fmt::format("class=\"{}\"", name), from);
  return std::min(single, dbl);
}

bool status_ok(long status) {
  return status >= 200 && status <= 299;
}

bool public_ipv4(uint32_t a) {
  const uint32_t first = a >> 24;
  if (first == 0 || first == 10 || first == 127) return false;
  if ((a & 0xFFC00000u) == 0x64400000u) return false;  // 100.64.0.0/10, shared address space
  if ((a & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254.0.0/16
  if ((a & 0xFFF00000u) == 0xAC100000u) return false;  // 172.16.0.0/12
  if ((a & 0xFFFF0000u) == 0xC0A80000u) return false;  // 192.168.0.0/16
  if (first >= 224) return false;                      // multicast, reserved, broadcast
  return true;
}

// Works on the 16 address bytes in network order. Forms that carry an IPv4 address are dealt with
// first, then the reserved prefixes; what matches none of them counts as public.
bool public_ipv6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i]) return false;
    return true;
  };
  auto v4 = [&] { return uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]; };
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return public_ipv4(v4());  // IPv4-mapped
  if (zero(0, 12)) return false;  // ::, ::1 and the old IPv4-compatible form
  // The last four bytes of this translation prefix hold an IPv4 address, so the whole range is
  // refused instead of being unpacked.
  if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12)) return false;  // 64:ff9b::/96
  if (b[0] == 0xFF) return false;                           // ff00::/8 multicast
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7 unique local
  // The 0xC0 mask keeps the top two bits of the second byte, so the test covers fe80 to febf, not
  // just fe80 itself.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10 link local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // fec0::/10 site local
  return true;
}

std::string urlencode(std::string_view text) {
  return form_urlencode(text);
}

std::string url_key(std::string_view url) {
  std::string key(url);
  while (key.ends_with('/')) key.pop_back();
  return to_lower_ascii(key);
}

Json hit_json(const SearchHit& hit) {
  Json out = Json::object();
  out["title"] = hit.title;
  out["url"] = hit.url;
  out["snippet"] = hit.snippet;
  // publishedAt is present even without a date, as null, whereas content is left out when there is
  // no excerpt. This follows the shape declared for the command.
  out["publishedAt"] = hit.published_at ? Json(*hit.published_at) : Json(nullptr);
  if (hit.content) out["content"] = *hit.content;
  return out;
}

}  // namespace

// The environment is read on each call. duckduckgo_domain keeps its default even when the search
// URL is overridden, so redirect links to that domain are still unwrapped.
SearchEndpoints configured_endpoints() {
  SearchEndpoints endpoints;
  endpoints.duckduckgo = env_or("QUILLORY_CHAT_SEARCH_DUCKDUCKGO_URL", "https://lite.duckduckgo.com");
  endpoints.bing = env_or("QUILLORY_CHAT_SEARCH_BING_URL", "https://www.bing.com");
  return endpoints;
}

bool is_news_query(std::string_view query) {
  const std::string lower = to_lower_ascii(query);
  for (std::string_view word : kNewsWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Reduces markup to one line of plain text in three passes: entities, tags, then blanks. Entities
// go first, so markup that a feed has escaped, such as "&lt;b&gt;", is also removed as a tag.
// Entities not listed here stay as written.
std::string decode_html_text(std::string_view text) {
  std::string s(text);
  replace_all(s, "<![CDATA[", "");
  replace_all(s, "]]>", "");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  replace_all(s, "&apos;", "'");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  // The ampersand must come last. Decoded earlier, "&amp;lt;" would become "&lt;" and then "<",
  // which would start a tag instead of staying visible text.
  replace_all(s, "&amp;", "&");
  std::string plain;
  bool in_tag = false;
  for (char c : s) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      // The blank keeps neighbouring elements apart: "<td>a</td><td>b</td>" ends up as "a b", not
      // "ab".
      plain += ' ';
    } else if (!in_tag) {
      plain += c;
    }
  }
  std::string out;
  bool pending_blank = false;
  for (size_t i = 0; i < plain.size();) {
    char32_t cp = 0xFFFD;
    size_t length = decode_utf8(plain, i, cp);
    // A decoded length of 0 still advances one byte, so the loop ends on malformed UTF-8 as well.
    size_t next = i + (length ? length : 1);
    if (is_unicode_space(cp)) {
      // A run of blanks is only remembered here and written as one space before the next visible
      // character. Leading and trailing blanks therefore vanish: " Hi   there " becomes "Hi
      // there".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(plain, i, next - i);
    }
    i = next;
  }
  return out;
}

// Finds the first exact "<tag>", so case matters and an opening tag with attributes does not
// match. A missing closing tag gives no value, while an element holding nothing gives an empty
// string.
std::optional<std::string> extract_xml_tag_text(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim_unicode(text.substr(start, end - start)));
}

bool is_public_ip_address(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  // inet_pton needs a terminated string, hence the copy above, and stores the address in network
  // order, hence ntohl before the masks in public_ipv4. Text that is neither form falls through to
  // false.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return public_ipv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return public_ipv6(v6);
  return false;
}

bool is_public_http_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  if (!parsed->host || parsed->host->empty()) return false;
  std::string host = to_lower_ascii(trim(*parsed->host));
  if (host.empty()) return false;
  // Trailing dots are ignored for the name tests, because "localhost." names the same host as
  // "localhost".
  std::string name = host;
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local")) return false;
  // The URL form of an IPv6 literal has brackets, which inet_pton does not accept. Bracketed text
  // that does not parse is refused rather than treated as a name.
  if (host.starts_with('[') && host.ends_with(']')) {
    in6_addr v6{};
    const std::string inside = host.substr(1, host.size() - 2);
    return ::inet_pton(AF_INET6, inside.c_str(), &v6) == 1 && public_ipv6(v6);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return public_ipv4(ntohl(v4.s_addr));
  // A DNS name passes here without being resolved. The address it leads to is judged at connect
  // time by the peer check that restrict_to_public_addresses installs.
  return true;
}

// Scans for result links and treats the stretch up to the next one as belonging to the current
// hit. A link without a usable address or title is skipped and does not count towards the limit.
std::vector<SearchHit> parse_duckduckgo_results(std::string_view page, size_t limit,
                                                std::string_view duckduckgo_domain) {
  std::vector<SearchHit> hits;
  // Searches run on the lower-cased copy, and the offsets found there cut the original page. This
  // relies on both having the same length, and it keeps the case of URLs and titles.
  const std::string lower = to_lower_ascii(page);
  size_t pos = 0;
  while (hits.size() < limit) {
    size_t attr = find_class(lower, "result-link", pos);
    if (attr == std::string::npos) break;
    // The class attribute sits inside the tag, so the search goes backwards to the tag's start;
    // href may stand before or after the class.
    size_t a = attr == 0 ? std::string::npos : lower.rfind("<a", attr - 1);
    if (a == std::string::npos) {
      pos = attr + 1;
      continue;
    }
    size_t gt = lower.find('>', attr);
    if (gt == std::string::npos) break;
    size_t text_start = gt + 1;
    size_t close = lower.find("</a>", text_start);
    if (close == std::string::npos) break;
    size_t area_end = find_class(lower, "result-link", close + 4);
    if (area_end == std::string::npos) area_end = page.size();
    // The position moves on before the checks below, so each `continue` goes to the next result
    // instead of finding this one again.
    pos = area_end;

    const std::string_view tag = std::string_view(lower).substr(a, gt + 1 - a);
    char quote = '"';
    size_t href = tag.find("href=\"");
    if (href == std::string_view::npos) {
      quote = '\'';
      href = tag.find("href='");
    }
    if (href == std::string_view::npos) continue;
    // Six is the length of href= plus its opening quote. The value ends at the same kind of quote,
    // so the other kind may appear inside it.
    size_t value_start = a + href + 6;
    size_t value_end = page.find(quote, value_start);
    if (value_end == std::string_view::npos) continue;
    std::string address(page.substr(value_start, value_end - value_start));
    replace_all(address, "&amp;", "&");
    if (address.starts_with("//")) address = "https:" + address;
    auto parsed = parse_url(address);
    if (!parsed || !parsed->host) continue;
    std::string target = address;
    const std::string host = to_lower_ascii(*parsed->host);
    if (!duckduckgo_domain.empty() && host.ends_with(duckduckgo_domain)) {
      std::optional<std::string> uddg;
      for (auto& [key, value] : parse_form_urlencoded(parsed->query.value_or("")))
        if (key == "uddg") {
          uddg = value;
          break;
        }
      if (!uddg) continue;
      target = *uddg;
    }
    if (!is_public_http_url(target)) continue;
    std::string title = decode_html_text(page.substr(text_start, close - text_start));
    if (title.empty()) continue;
    std::string snippet;
    size_t after = close + 4;
    size_t snip = find_class(lower, "result-snippet", after);
    // A snippet beyond area_end belongs to the next result, so this hit keeps an empty one instead
    // of borrowing it.
    if (snip != std::string::npos && snip < area_end) {
      size_t snip_gt = lower.find('>', snip);
      if (snip_gt != std::string::npos && snip_gt < area_end) {
        size_t td = lower.find("</td>", snip_gt + 1);
        size_t end = td == std::string::npos || td > area_end ? area_end : td;
        snippet = decode_html_text(page.substr(snip_gt + 1, end - snip_gt - 1));
      }
    }
    hits.push_back(
        SearchHit{std::move(title), std::move(target), std::move(snippet), std::nullopt, std::nullopt});
  }
  return hits;
}

std::vector<SearchHit> parse_rss_items(std::string_view feed, size_t limit) {
  std::vector<SearchHit> hits;
  size_t at = feed.find("<item>");
  while (at != std::string_view::npos && hits.size() < limit) {
    size_t start = at + 6;
    size_t next = feed.find("<item>", start);
    // An item is bounded by the next "<item>" as well as by its own closing tag, so an unclosed
    // item can't take fields from its successor.
    std::string_view part =
        feed.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    at = next;
    if (size_t end = part.find("</item>"); end != std::string_view::npos) part = part.substr(0, end);
    auto field = [&](std::string_view tag) -> std::optional<std::string> {
      auto text = extract_xml_tag_text(part, tag);
      if (!text) return std::nullopt;
      return decode_html_text(*text);
    };
    auto title = field("title");
    auto link = field("link");
    // `at` has already moved on, so skipping a bad item can't loop. Title and an http link are
    // required; description and date are optional.
    if (!title || !link || title->empty() || link->size() <= 3 || !link->starts_with("http")) continue;
    auto description = field("description");
    auto date = field("pubDate");
    // An empty date element is treated like a missing one, so the JSON shows null and not an empty
    // string.
    if (date && date->empty()) date.reset();
    hits.push_back(SearchHit{std::move(*title), std::move(*link), description.value_or(""), std::move(date),
                             std::nullopt});
  }
  return hits;
}

// Matches the tag without its closing bracket so that attributes are allowed. Without an end tag
// the rest of the page is returned, which still serves a page cut off at the read cap.
std::optional<std::string> element_inner_html(std::string_view page, std::string_view tag) {
  const std::string lower = to_lower_ascii(page);
  size_t open = lower.find(fmt::format("<{}", tag));
  if (open == std::string::npos) return std::nullopt;
  size_t gt = lower.find('>', open);
  if (gt == std::string::npos) return std::nullopt;
  size_t close = lower.find(fmt::format("</{}>", tag), gt + 1);
  size_t end = close == std::string::npos ? page.size() : close;
  return std::string(page.substr(gt + 1, end - gt - 1));
}

std::string strip_html_tag_blocks(std::string_view text) {
  std::string out(text);
  for (std::string_view tag : kPageTextTags) {
    const std::string open = fmt::format("<{}", tag);
    const std::string close = fmt::format("</{}>", tag);
    for (;;) {
      // The lower-cased copy is rebuilt on each pass because the removal shifts the offsets. Each
      // pass takes out one opening tag, so the loop ends; an unclosed block is removed up to the
      // end of the text.
      const std::string lower = to_lower_ascii(out);
      size_t start = lower.find(open);
      if (start == std::string::npos) break;
      size_t end = lower.find(close, start);
      end = end == std::string::npos ? out.size() : end + close.size();
      out = out.substr(0, start) + ' ' + out.substr(end);
    }
  }
  return out;
}

// Prefers the narrowest region, article before main before body, and falls back to the whole page.
// Blocks are stripped before decoding, because afterwards no tags are left to find them by.
std::optional<std::string> extract_page_text(std::string_view page) {
  std::optional<std::string> region = element_inner_html(page, "article");
  if (!region) region = element_inner_html(page, "main");
  if (!region) region = element_inner_html(page, "body");
  std::string text = decode_html_text(strip_html_tag_blocks(region ? *region : std::string(page)));
  text = utf8_prefix(text, kMaxExcerptChars);
  // Too short a text yields no excerpt at all, so with the present constants an excerpt has
  // between 160 and 4200 characters.
  if (utf8_length(text) < kMinExcerptChars) return std::nullopt;
  return text;
}


void restrict_to_public_addresses(net::ClientOptions& options) {
  options.redirect_rule = [](std::string_view target, const std::vector<std::string>& visited) -> Status {
    // The client's default rule runs first and can still refuse the hop; the public-address test
    // only adds to it.
    QY_CHECK(net::default_redirect_rule(target, visited));
    if (!is_public_http_url(target)) return fail("redirect to a non-public address");
    return {};
  };
  // This covers what the URL test can't see: a harmless-looking name that resolves to a private
  // address.
  options.peer_address_allowed = [](std::string_view address) { return is_public_ip_address(address); };
}

Result<std::vector<SearchHit>> query_bing_rss(const net::HttpClient& client, std::string_view feed_url,
                                              std::string_view query, size_t limit) {
  std::string url = fmt::format("{}?format=RSS&q={}", feed_url, urlencode(query));
  if (feed_url.find("/news/") == std::string_view::npos) url += "&setlang=zh-hans&cc=CN";
  net::HttpRequest request = net::HttpRequest::get(url);
  request.header("accept", kFeedAccept).header("accept-language", kAcceptLanguage);
  auto response = client.send(request);
  if (!response) return fail("feed request failed");
  if (!status_ok(response->status)) return fail(fmt::format("feed answered {}", response->status));
  return parse_rss_items(net::decode_body_text(response->body, response->header("content-type")), limit);
}

std::optional<std::string> fetch_page_content(const net::HttpClient& page_client, std::string_view url) {
  if (!is_public_http_url(url)) return std::nullopt;
  net::HttpRequest request = net::HttpRequest::get(std::string(url));
  request.header("accept", kPageAccept);
  bool accepted = false;
  std::optional<std::string> content_type;
  std::string body;
  auto head = page_client.send_streaming(
      request,
      [&](const net::HttpResponseHead& h) {
        // The URL in the response head is tested again because redirects can make it differ from
        // the one requested.
        if (!status_ok(h.status) || !is_public_http_url(h.url)) return false;
        content_type = h.header("content-type");
        if (content_type) {
          bool visible = true;
          for (unsigned char c : *content_type) visible &= c >= 0x20 && c < 0x7F;
          // The type is judged only when it is printable ASCII. A missing or unprintable content
          // type does not rule the page out.
          if (visible) {
            const std::string lower = to_lower_ascii(*content_type);
            if (lower.find("text/html") == std::string::npos &&
                lower.find("application/xhtml+xml") == std::string::npos &&
                lower.find("text/plain") == std::string::npos)
              return false;
          }
        }
        if (auto length = h.header("content-length")) {
          char* end = nullptr;
          const std::string text(trim(*length));
          unsigned long long n = std::strtoull(text.c_str(), &end, 10);
          // Only a length that parses completely counts, and exactly 2,000,000 still passes. A
          // missing or malformed length is let through, because the read cap below limits the body
          // anyway.
          if (!text.empty() && end && *end == '\0' && n > kMaxAnnouncedPageBytes) return false;
        }
        // Set only after all head checks, so a refused page can be told from one whose body is
        // empty.
        accepted = true;
        return true;
      },
      [&](std::string_view chunk) -> std::expected<void, net::ChunkFailure> {
        // The body never grows past the cap, so this subtraction can't wrap, and the last chunk is
        // cut to fit.
        size_t room = kMaxPageBytesRead - body.size();
        body.append(chunk.substr(0, room));
        if (body.size() >= kMaxPageBytesRead) return net::stop_reading();
        return {};
      });
  if (!head || !accepted) return std::nullopt;
  return extract_page_text(net::decode_body_text(body, content_type));
}

Result<Json> run_chat_web_search(const std::filesystem::path& data_dir, const std::string& query,
                                 size_t limit, const SearchEndpoints& endpoints) {
  QY_TRY(built, net::build_blocking_client(data_dir, std::nullopt, kClientTimeoutSecs));
  // Both clients start from the same base options. The search client gets the body cap; the page
  // client below takes a fresh copy, so neither client's limits leak into the other.
  net::ClientOptions search_options = built.options();
  search_options.max_body_bytes = kMaxSearchBodyBytes;
  const net::HttpClient client(search_options);

  std::vector<SearchHit> hits;
  {
    net::HttpRequest request =
        net::HttpRequest::get(fmt::format("{}/lite/?q={}", endpoints.duckduckgo, urlencode(query)));
    request.header("user-agent", kDuckDuckGoUserAgent)
        .header("accept", kDuckDuckGoAccept)
        .header("accept-language", kAcceptLanguage);
    // A failed request or a bad status is passed over, leaving hits empty, and the Bing feeds can
    // still supply results.
    if (auto response = client.send(request); response && status_ok(response->status)) {
      hits = parse_duckduckgo_results(net::decode_body_text(response->body, response->header("content-type")),
                                      limit, endpoints.duckduckgo_domain);
    }
  }
  auto append = [&](Result<std::vector<SearchHit>> more) {
    if (more)
      hits.insert(hits.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
  };
  // Each source may return up to the full limit, and the order of these calls sets the ranking.
  // With a limit of 6, four DuckDuckGo hits and three news hits of which one is a duplicate fill
  // the list, and the web feed adds nothing.
  if (is_news_query(query)) append(query_bing_rss(client, endpoints.bing + "/news/search", query, limit));
  append(query_bing_rss(client, endpoints.bing + "/search", query, limit));

  std::vector<SearchHit> unique;
  std::unordered_set<std::string> seen;
  for (SearchHit& hit : hits) {
    if (unique.size() >= limit) break;
    // insert reports true only for a new key, so the hit from the earlier source survives a
    // duplicate.
    if (seen.insert(url_key(hit.url)).second) unique.push_back(std::move(hit));
  }
  if (unique.empty()) return fail("联网搜索没有返回可用结果，请更换关键词重试");

  net::ClientOptions page_options = built.options();
  // Taking the minimum means the page timeout can shorten the base timeout but never lengthen it.
  page_options.total_timeout_ms = std::min<uint64_t>(page_options.total_timeout_ms, kPageTimeoutMs);
  restrict_to_public_addresses(page_options);
  const net::HttpClient page_client(page_options);
  // Pages are fetched one after another, so this adds to the command's running time. A page that
  // gives nothing leaves content unset, and the hit stays in the list.
  for (size_t i = 0; i < unique.size() && i < kPagesFetched; ++i)
    unique[i].content = fetch_page_content(page_client, unique[i].url);

  Json results = Json::array();
  for (const SearchHit& hit : unique) results.push_back(hit_json(hit));
  Json out = Json::object();
  out["query"] = query;
  out["provider"] = kProvider;
  out["searchedAt"] = rfc3339_utc(now_ns());
  out["results"] = std::move(results);
  return out;
}

}  // namespace quillory::chat_search
