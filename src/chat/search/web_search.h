#pragma once
// The chat's key-less web search: DuckDuckGo's lite result page, Bing's news and web feeds, and
// excerpts of the first result pages. Pages are fetched only from public addresses: the URL's
// host and every address actually connected, redirect hops included.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "support/json.h"
#include "support/result.h"
#include "support/time.h"

namespace quillory::chat_search {

inline constexpr const char* kProvider = "DuckDuckGo Web + Bing News + 页面正文";
inline constexpr size_t kMaxQueryChars = 500;
inline constexpr int64_t kDefaultLimit = 6;
inline constexpr int64_t kMaxLimit = 8;
inline constexpr uint64_t kClientTimeoutSecs = 25;
inline constexpr uint64_t kPageTimeoutMs = 12000;
inline constexpr size_t kPagesFetched = 4;
inline constexpr uint64_t kMaxAnnouncedPageBytes = 2'000'000;
inline constexpr size_t kMaxPageBytesRead = 1'500'000;
// Result pages and feeds are small; anything larger is not one.
inline constexpr uint64_t kMaxSearchBodyBytes = 4'000'000;
inline constexpr size_t kMaxExcerptChars = 4200;
inline constexpr size_t kMinExcerptChars = 160;

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
  std::optional<std::string> published_at;
  std::optional<std::string> content;
};

// Where the searches go: $QUILLORY_CHAT_SEARCH_DUCKDUCKGO_URL (default https://lite.duckduckgo.com)
// and $QUILLORY_CHAT_SEARCH_BING_URL (default https://www.bing.com), without a trailing slash.
struct SearchEndpoints {
  std::string duckduckgo;
  std::string bing;
  std::string duckduckgo_domain = "duckduckgo.com";  // hosts whose links are redirect links
};
SearchEndpoints configured_endpoints();

bool is_news_query(std::string_view query);
std::vector<SearchHit> parse_duckduckgo_results(std::string_view page, size_t limit,
                                                std::string_view duckduckgo_domain = "duckduckgo.com");
std::vector<SearchHit> parse_rss_items(std::string_view feed, size_t limit);
std::optional<std::string> extract_xml_tag_text(std::string_view text, std::string_view tag);
std::string decode_html_text(std::string_view text);
// Numeric IPv4 or IPv6 text (no brackets): false for every private, local, shared, multicast,
// reserved or translated range.
bool is_public_ip_address(std::string_view address);
// http(s) with a host that is no local name and no non-public address literal. Hosts are read
// by the URL parser, so "127.1", "0x7f.0.0.1" and "2130706433" are the loopback address they are.
bool is_public_http_url(std::string_view url);
std::optional<std::string> element_inner_html(std::string_view page, std::string_view tag);
std::string strip_html_tag_blocks(std::string_view text);
std::optional<std::string> extract_page_text(std::string_view page);

// Adds the public-address rule to client options: every redirect target and every connected
// address must be public.
void restrict_to_public_addresses(net::ClientOptions& options);

Result<std::vector<SearchHit>> query_bing_rss(const net::HttpClient& client, std::string_view feed_url,
                                              std::string_view query, size_t limit);
std::optional<std::string> fetch_page_content(const net::HttpClient& page_client, std::string_view url);

// The whole search (query trimmed and checked, limit clamped by the caller).
Result<Json> run_chat_web_search(const std::filesystem::path& data_dir, const std::string& query,
                                 size_t limit, const SearchEndpoints& endpoints);

}  // namespace quillory::chat_search
