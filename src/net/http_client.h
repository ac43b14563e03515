#pragma once
// The one HTTP client of the program, on libcurl: blocking and asynchronous forms with the same
// settings (user agent, redirect rule, time-outs, proxy, TLS verified against the system store).
// Clients are built for one request and dropped; redirects are followed here, not by libcurl,
// so the program's rule sees every address and credentials never cross to another origin.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/network_error.h"
#include "net/proxy_settings.h"
#include "support/result.h"

namespace quillory::net {

inline constexpr const char* kUserAgent = "quillory";
inline constexpr long kConnectTimeoutMs = 20000;
inline constexpr size_t kMaxRedirects = 10;
inline constexpr size_t kStreamBufferBytes = 8192;

struct HttpHeader {
  std::string name;
  std::string value;
  // Credentials and caller-supplied headers: dropped when a redirect leaves the origin.
  // Authorization, Cookie and Proxy-Authorization count as sensitive whatever this says.
  bool sensitive = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent as is

  static HttpRequest get(std::string url);
  // POST with Content-Type: application/json.
  static HttpRequest post_json(std::string url, std::string json_body);
  HttpRequest& header(std::string name, std::string value, bool sensitive = false);
};

struct HttpResponseHead {
  long status = 0;
  std::string url;                                           // the address that answered (after redirects)
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse : HttpResponseHead {
  std::string body;  // bytes as received
};

// The body as text: decoded with the charset of the Content-Type (UTF-8 when none or unknown),
// invalid sequences replaced by U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

// Decides one redirect: `visited` holds the first address and every earlier redirect target.
// A failure refuses the redirect with its text.
using RedirectRule = std::function<Status(std::string_view target, const std::vector<std::string>& visited)>;

// The lower-cased scheme and host of an absolute URL; none when it does not parse or has no host.
std::optional<std::string> url_scheme(std::string_view url);
std::optional<std::string> url_host(std::string_view url);

// At most kMaxRedirects redirects in a row.
Status default_redirect_rule(std::string_view target, const std::vector<std::string>& visited);

enum class ProxyMode {
  Default,  // no proxy of our own: libcurl's reading of the proxy variables stays in force
  None,     // every proxy off, the environment's included
  Url,      // this proxy for every request, whatever the scheme
};

struct ClientOptions {
  uint64_t total_timeout_ms = 30000;  // the whole request, body included, redirects included
  long connect_timeout_ms = kConnectTimeoutMs;
  std::string user_agent = kUserAgent;
  RedirectRule redirect_rule = default_redirect_rule;
  // False: a redirect status is the answer itself, its Location never asked.
  bool follow_redirects = true;
  ProxyMode proxy_mode = ProxyMode::Default;
  std::string proxy_url;  // for ProxyMode::Url
  // ProxyMode::Url only: hosts listed in the environment's no_proxy / NO_PROXY still go direct.
  // Kept for a proxy that itself came from the environment; a proxy the user chose carries
  // every request.
  bool environment_no_proxy = false;
  // Bytes of one answer's body a transfer takes in at most (0: no cap); more ends it with a
  // Body error, so an endless or hostile answer cannot fill the memory.
  uint64_t max_body_bytes = 0;
  // Largest piece a streamed body is handed over in (libcurl's receive buffer).
  size_t stream_buffer_bytes = kStreamBufferBytes;
  // Asked every kAbortCheckMs while a blocking transfer runs, at every stage (resolving,
  // connecting, waiting for the head, reading the body); true ends it with an error marked
  // `cancelled`. Called on the transfer's thread; keep it cheap.
  std::function<bool()> should_abort;
  // Asked with the numeric address (IPv6 without brackets) of every connection this client
  // opens, redirect hops included, before it is made; false refuses it as a connect failure.
  // When a proxy carries the requests (ProxyMode::Url, or the environment's under Default) the
  // address dialled is the proxy's: then it is asked instead, before the proxy hears of a hop,
  // with every address the hop's host resolves to here (the test resolve list, else the
  // system's resolver, on the thread that starts the hop); one refused address, or none found,
  // refuses the hop.
  std::function<bool(std::string_view address)> peer_address_allowed;
};

inline constexpr long kAbortCheckMs = 50;

// Streamed downloads into files: large pieces mean fewer receive calls and writes.
inline constexpr size_t kDownloadStreamBufferBytes = 256 * 1024;

// Checks a proxy URL the way the client will use it: http, https, socks4, socks4a, socks5 or
// socks5h with a host; a SOCKS proxy without port means 1080. The error describes the fault.
Status validate_proxy_url(std::string_view url);

// Called with the head of the final answer; false ends the transfer there without an error.
using HeadHandler = std::function<bool(const HttpResponseHead&)>;
// Called with each piece of the body as it arrives; a failure ends the transfer with a Body
// error (or a Decode error when `decode_failure` is set) carrying its text.
struct ChunkFailure {
  std::string text;
  bool decode_failure = false;
  bool stop = false;  // not a failure: the reader has all it wants, end the transfer quietly
};
inline std::unexpected<ChunkFailure> stop_reading() {
  return std::unexpected(ChunkFailure{"", false, true});
}
using ChunkHandler = std::function<std::expected<void, ChunkFailure>(std::string_view)>;

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the whole body.
  NetResult<HttpResponse> send(const HttpRequest& request) const;
  // Sends the request and hands the body over piece by piece (at most stream_buffer_bytes each).
  NetResult<HttpResponseHead> send_streaming(const HttpRequest& request, const HeadHandler& on_head,
                                             const ChunkHandler& on_chunk) const;

 private:
  ClientOptions options_;
};

// Splits a streamed body into lines ("\n", a "\r" before it dropped); the rest without a line
// end comes out at `finish`.
class LineSplitter {
 public:
  template <class F>
  void feed(std::string_view chunk, F&& on_line) {
    buffer_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      size_t end = nl > start && buffer_[nl - 1] == '\r' ? nl - 1 : nl;
      on_line(std::string_view(buffer_).substr(start, end - start));
    }
    buffer_.erase(0, start);
  }
  std::optional<std::string> finish();

 private:
  std::string buffer_;
};

// The same client, driven by one network thread on libcurl's multi interface, so a waiting
// request holds no worker thread. Callbacks run on that network thread: keep them short and
// hand longer work to the task runtime.
class AsyncHttpClient {
 public:
  explicit AsyncHttpClient(ClientOptions options);
  const ClientOptions& options() const { return options_; }

  void send(HttpRequest request, std::function<void(NetResult<HttpResponse>)> done) const;
  std::future<NetResult<HttpResponse>> send(HttpRequest request) const;
  void send_streaming(HttpRequest request, HeadHandler on_head, ChunkHandler on_chunk,
                      std::function<void(NetResult<HttpResponseHead>)> done) const;

 private:
  ClientOptions options_;
};

struct AsyncClientPair {
  AsyncHttpClient primary;
  std::optional<AsyncHttpClient> fallback;  // without proxy, only for a proxy from the environment
};

// The builders every subsystem uses. The proxy comes from `resolve_network_proxy`, read anew
// on every call. Errors: "代理配置无效：{}", "初始化网络客户端失败：{}" and the like.
Result<HttpClient> build_blocking_client(const std::filesystem::path& data_dir,
                                         std::optional<std::string_view> explicit_proxy,
                                         uint64_t timeout_secs);
Result<HttpClient> build_direct_client(uint64_t timeout_secs);
Result<AsyncHttpClient> build_async_client(const std::filesystem::path& data_dir, uint64_t timeout_secs);
Result<AsyncHttpClient> build_direct_async_client(uint64_t timeout_secs);
Result<AsyncClientPair> build_async_client_pair(const std::filesystem::path& data_dir, uint64_t timeout_secs);

// The options the builders apply, before the proxy.
ClientOptions standard_client_options(uint64_t timeout_secs);
// Applies a chosen proxy (or none) to options; "代理配置无效：{}" when the URL is unusable.
Status apply_chosen_proxy(ClientOptions& options, const std::optional<ChosenProxy>& proxy);

// The switches of test builds (the CMake option QUILLORY_TEST_HOOKS), read once at start-up:
// QUILLORY_TEST_CA_FILE makes every client trust that PEM bundle instead of the system store, and
// QUILLORY_TEST_LOOPBACK_ONLY (a file) refuses every connection outside loopback, appending one
// line per refusal to the file. Both are logged when in force; a build without test hooks has
// neither and says so when QUILLORY_TEST_CA_FILE is set. QUILLORY_TEST_RESOLVE (entries
// "host:port:address" separated by ",") fills the resolve list below.
void apply_test_switches_from_environment();

namespace testing {
// Trusts this PEM bundle instead of the system store, for every client built afterwards
// (loopback HTTPS servers with certificates made at test time). Empty restores the store.
void set_trusted_ca_file_for_tests(std::string path);
// Test builds only: CURLOPT_RESOLVE entries ("host:port:address") for every client built
// afterwards, so tests reach loopback fakes under public-looking names and addresses: the
// address is the one every address rule judges, and the connection to it is then made to
// 127.0.0.1 on the same port. Empty clears them; release builds ignore the list.
void set_resolve_list_for_tests(std::vector<std::string> entries);
}  // namespace testing

}  // namespace quillory::net
