/*
 * Sends HTTP requests through libcurl, either on the calling thread or on one shared network
 * thread. A Transfer holds one request with its redirects: setup prepares the curl handle for a
 * hop, the static callbacks gather head and body, and finish turns the result into an answer, a
 * failure or another hop. run_blocking drives that cycle for HttpClient; AsyncEngine drives it for
 * AsyncHttpClient, taking jobs from a queue guarded by a mutex and calling their done functions on
 * its own thread. Proxy, timeouts, address rule and abort check come from ClientOptions, which
 * must outlive the Transfer.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fmt/format.h>
#include <iconv.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "support/log.h"
#include "support/redaction.h"
#include "support/text.h"
#include "support/url.h"

namespace quillory::net {
namespace {

// curl opens its sockets without close-on-exec: a program started meanwhile, or this one
// restarted in place, would hold the connection.
int close_socket_on_exec(void*, curl_socket_t fd, curlsocktype) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

using Clock = std::chrono::steady_clock;

// Runs before a transfer creates its first curl handle, from run_blocking and from the AsyncEngine
// constructor; the once flag makes a second thread wait until the global set-up is complete.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Transfers run with CURLOPT_NOSIGNAL (they run on many threads), so curl does not hold
    // SIGPIPE off: a TLS write to a server that already answered and closed (a refused upload)
    // would end the process. The write's EPIPE is what we want instead.
    struct sigaction current {};
    // The signal is ignored just when it still has its default action, so a handler the program
    // installed stays in force. The setting holds for the whole process, not for one transfer.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// Guards both the CA path and the resolve list. The two functions that return references must be
// called with it held; readers use the current_ functions, which copy under the lock so that no
// reference escapes it.
std::mutex& trust_mutex() {
  static std::mutex m;
  return m;
}
std::string& trusted_ca_file() {
  static std::string path;
  return path;
}
std::string current_trusted_ca_file() {
  std::lock_guard lock(trust_mutex());
  return trusted_ca_file();
}
std::vector<std::string>& resolve_list() {
  static std::vector<std::string> entries;
  return entries;
}
std::vector<std::string> current_resolve_list() {
  std::lock_guard lock(trust_mutex());
  return resolve_list();
}

// An address family other than IPv4 and IPv6 gives "?", which the caller's address rule then has
// to judge like an address.
std::string socket_address_text(const curl_sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr, text, sizeof text);
  } else if (address->family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Answers for the environment as a whole: neither the request's scheme nor no_proxy is considered,
// so a request that libcurl would send directly can still count as proxied. For the address check
// in setup this errs towards judging the host once more.
bool environment_names_a_proxy() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

// The numeric addresses `host` (a name or a literal, IPv6 without brackets) stands for on `port`,
// as a connection made here would find them: the test resolve list first (test builds), then the
// system's resolver. None when it does not resolve.
std::vector<std::string> host_addresses(const std::string& host, const std::string& port) {
  std::vector<std::string> out;
#ifdef QUILLORY_TEST_HOOKS
  // Host names compare without regard to case, ports as text. An entry with fewer than two colons
  // is skipped; "name:443:[::1]" yields ::1 for port 443.
  const std::string wanted = to_lower_ascii(host);
  for (const std::string& entry : current_resolve_list()) {
    // host:port:address, the address maybe bracketed
    const size_t first = entry.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
    if (second == std::string::npos) continue;
    if (to_lower_ascii(entry.substr(0, first)) != wanted ||
        entry.substr(first + 1, second - first - 1) != port)
      continue;
    std::string address = entry.substr(second + 1);
    if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
    out.push_back(std::move(address));
  }
  if (!out.empty()) return out;
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing the same address once per protocol.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // The text stays empty for another address family or a failed conversion, and such a result is
    // left out.
    char text[INET6_ADDRSTRLEN] = "";
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    if (*text) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

#ifdef QUILLORY_TEST_HOOKS
// Test builds only: with QUILLORY_TEST_LOOPBACK_ONLY naming a file, no request leaves loopback.
// A refused host or address is written to that file (one line each) so the suite can count them.
constexpr const char* kLoopbackOnlyEnv = "QUILLORY_TEST_LOOPBACK_ONLY";

// Read from the environment on each call; an empty value counts as unset.
std::optional<std::string> loopback_guard_file() {
  const char* file = std::getenv(kLoopbackOnlyEnv);
  if (!file || !*file) return std::nullopt;
  return std::string(file);
}

bool is_loopback_name(std::string_view host) {
  std::string h = to_lower_ascii(host);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return true;
  // Names of the test resolve list are dialled on loopback (see open_socket).
  for (const std::string& entry : current_resolve_list())
    if (size_t colon = entry.find(':'); colon != std::string::npos && to_lower_ascii(entry.substr(0, colon)) == h)
      return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

void record_refusal(const std::string& file, const std::string& what) {
  const std::string line = what + "\n";
  // O_APPEND puts each line at the current end of the file, so refusals from several threads or
  // processes do not overwrite one another.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  std::fprintf(stderr, "[net] test build: refused a connection outside loopback: %s\n", what.c_str());
}

bool loopback_socket_allowed(const std::string& file, const curl_sockaddr* address) {
  bool loopback = false;
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (address->family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    // An IPv4 loopback address may arrive wrapped in IPv6; byte 12 is then the first byte of the
    // IPv4 part.
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  if (!loopback) record_refusal(file, fmt::format("address {}", text));
  return loopback;
}
#endif

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the part out of libcurl's memory and frees that. A part the URL lacks and a failed lookup
// both give an empty string, so callers test for emptiness.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return "";
  std::string text(out);
  curl_free(out);
  return text;
}

// The view need not end in a null byte, hence the copy. Schemes this libcurl does not support
// still parse, which lets validate_proxy_url name the scheme it refuses; text without a scheme
// gives null.
UrlHandle parse_curl_url(std::string_view text) {
  UrlHandle u(curl_url());
  const std::string copy(text);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  return u;
}

// scheme://host:port with the scheme's default port filled in; empty when it does not parse.
std::string origin_of(std::string_view url) {
  // Case and an omitted default port make no difference: scheme HTTPS with host Files.Test and no
  // port gives the same text as https with files.test and port 443, so a redirect between the two
  // keeps its sensitive headers.
  UrlHandle u = parse_curl_url(url);
  if (!u) return "";
  return to_lower_ascii(url_part(u.get(), CURLUPART_SCHEME)) + "://" +
         to_lower_ascii(url_part(u.get(), CURLUPART_HOST)) + ":" +
         url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// These names carry credentials, so finish drops them on a change of origin even when the caller
// did not mark them sensitive.
bool always_sensitive(std::string_view name) {
  std::string lower = to_lower_ascii(name);
  return lower == "authorization" || lower == "cookie" || lower == "proxy-authorization";
}

// Sorts out failures of name lookup, connecting, proxy and TLS set-up, which come before an HTTP
// answer can begin; finish reports them as Request errors with the connect flag set.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// Other 3xx codes, 304 for instance, are plain answers and reach the caller as they are.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request with its redirects, shared by the blocking and the asynchronous drivers.
class Transfer {
 public:
  // The deadline is fixed here and shared by the hops, so redirects do not extend the total time;
  // for an asynchronous transfer the wait in the queue counts too. The options are kept by
  // reference, the request by value.
  Transfer(const ClientOptions& options, HttpRequest request, HeadHandler on_head, ChunkHandler on_chunk,
           bool streaming)
      : options_(options),
        request_(std::move(request)),
        on_head_(std::move(on_head)),
        on_chunk_(std::move(on_chunk)),
        streaming_(streaming),
        deadline_(Clock::now() + std::chrono::milliseconds(options.total_timeout_ms)) {
    visited_.push_back(request_.url);
  }

  // Prepares `curl` for the next hop; an error ends the transfer before anything is sent.
  std::optional<NetworkError> setup(CURL* h) {
    // Clears what the previous hop left; the head and flags of a redirect would otherwise be taken
    // for those of the next answer.
    reset_hop();
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    // Checked first because libcurl reads a timeout of 0 as no timeout. With a total of 5000 ms
    // and 4200 ms spent on earlier hops, 800 ms are left for this one; with nothing left the hop
    // is not started.
    if (remaining <= 0) {
      NetworkError e = error(NetworkErrorKind::Request, "operation timed out");
      e.timeout = true;
      return e;
    }
    curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str());
    // A redirect target passes through here as well, so one with a scheme such as file: fails in
    // libcurl instead of being read; finish reports that as a Builder error.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &close_socket_on_exec);
    // Redirects are followed by finish, not by libcurl, so that the caller's rule sees the target
    // and sensitive headers can be removed first.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
    // libcurl writes into this member while the hop runs, so the Transfer has to stay in place
    // until the handle is done with it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_);
    // Without this, a proxy's reply to CONNECT would pass through on_header_line like the head of
    // the server's answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    if (streaming_) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(options_.stream_buffer_bytes));
    if (options_.should_abort) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    }
    switch (options_.proxy_mode) {
      case ProxyMode::Default:
        // libcurl takes the environment's proxy and sends its credentials.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
          if (const char* value = std::getenv(name)) remember_proxy_credentials(value);
        break;
      case ProxyMode::None:
        // An empty proxy string turns proxies off and also keeps libcurl from using the
        // environment's.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        break;
      case ProxyMode::Url:
        remember_proxy_credentials(options_.proxy_url);
        curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy_url.c_str());
        // Without a list of its own libcurl reads no_proxy / NO_PROXY; an empty list sends
        // every host through the proxy.
        if (!options_.environment_no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        break;
    }
    // Through a proxy the socket check below sees only the proxy's address, and the proxy
    // resolves the name itself: the name's own addresses are judged here, before it is asked.
    if (options_.peer_address_allowed &&
        (options_.proxy_mode == ProxyMode::Url ||
         (options_.proxy_mode == ProxyMode::Default && environment_names_a_proxy()))) {
      if (auto refused = judge_host_addresses()) return refused;
    }
#ifdef QUILLORY_TEST_HOOKS
    if (auto guard = loopback_guard_file()) {
      guard_file_ = std::move(*guard);
      // The host dialled by name: the proxy's when one is set, else the address's own (with the
      // environment's proxy, libcurl decides; the socket check below still holds).
      std::optional<std::string> dialled;
      if (options_.proxy_mode == ProxyMode::Url)
        dialled = url_host(options_.proxy_url);
      else if (options_.proxy_mode == ProxyMode::None || !environment_names_a_proxy())
        dialled = url_host(request_.url);
      // Refusing by name comes before libcurl looks the host up, as open_socket is called with an
      // address that has already been resolved.
      if (dialled && !is_loopback_name(*dialled)) {
        record_refusal(guard_file_, fmt::format("host {} for {}", *dialled, display_url(request_.url)));
        NetworkError e = error(NetworkErrorKind::Request, "test builds connect to loopback only");
        e.connect = true;
        return e;
      }
    }
    // libcurl answers lookups of these hosts from the list instead of DNS. The addresses are also
    // kept so that open_socket can recognise them and dial loopback instead.
    resolve_entries_ = current_resolve_list();
    if (!resolve_entries_.empty()) {
      curl_slist* list = nullptr;
      for (const std::string& entry : resolve_entries_) {
        list = curl_slist_append(list, entry.c_str());
        if (size_t colon = entry.rfind(':'); colon != std::string::npos) {
          // host:port:address, the address maybe bracketed
          std::string address = entry.substr(entry.find(':', entry.find(':') + 1) + 1);
          if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
          resolve_addresses_.insert(address);
        }
      }
      // libcurl keeps the pointer, not a copy, so the Transfer owns the list. The drivers reset
      // the handle before setup, so freeing the previous hop's list leaves no dangling pointer in
      // it.
      resolve_.reset(list);
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_.get());
    }
#endif
    // Every connection, the first and each redirect hop's, passes through open_socket.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    // Read anew for each hop; the file takes the place of the default CA store for the server and
    // for an HTTPS proxy alike.
    if (std::string ca = current_trusted_ca_file(); !ca.empty()) {
      ca_file_ = std::move(ca);
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_file_.c_str());
    }

    const std::string& method = request_.method;
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // POST needs no custom verb, since the post fields below select it. For PUT with a body the
      // custom verb replaces the word POST while the body is sent the same way.
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (request_.body) {
      // libcurl does not copy the post data, so request_.body must stay untouched until the hop
      // has ended. The explicit size lets the body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
    } else if (method == "POST") {
      // Without this a POST that has no body would go out as a GET, as nothing else has told
      // libcurl to post.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }

    // A header that would break the request line apart is refused before anything is sent.
    for (const HttpHeader& header : request_.headers) {
      // Names take visible ASCII except the colon; values take tab and everything from space
      // upward except 0x7F, so UTF-8 bytes pass while CR and LF do not. An empty name is refused
      // here, an empty value is not.
      bool name_ok = !header.name.empty();
      for (unsigned char c : header.name) name_ok &= c > 0x20 && c < 0x7F && c != ':';
      bool value_ok = true;
      for (unsigned char c : header.value) value_ok &= (c >= 0x20 || c == '\t') && c != 0x7F;
      if (!name_ok || !value_ok) {
        return error(NetworkErrorKind::Builder,
                     fmt::format("invalid HTTP header {} `{}`", name_ok ? "value for" : "name",
                                 name_ok ? header.name : ""));
      }
    }
    curl_slist* list = nullptr;
    for (const HttpHeader& header : request_.headers) {
      list = curl_slist_append(list, fmt::format("{}: {}", header.name, header.value).c_str());
    }
    // An entry without a value removes the header: libcurl would otherwise add Expect:
    // 100-continue to larger uploads and wait for the server's go-ahead.
    list = curl_slist_append(list, "Expect:");
    if (!request_.headers.empty()) {
      bool has_accept = false;
      for (const HttpHeader& header : request_.headers) has_accept |= to_lower_ascii(header.name) == "accept";
      if (!has_accept) list = curl_slist_append(list, "Accept: */*");
    }
    // As with the resolve list, libcurl keeps the pointer, so the list must live until the hop is
    // over.
    headers_.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    return std::nullopt;
  }

  // Again asks the driver to reset the handle, call setup and run it once more; after Done or
  // Failed the result can be taken.
  enum class Outcome { Done, Failed, Again };

  // Looks at a finished hop: the answer, a failure, or the next hop of a redirect.
  Outcome finish(CURL* h, CURLcode code) {
    // Abort and stop are tested before the curl code because both make libcurl report an error. An
    // abort is a failure for the caller, whereas a stop asked for by a handler counts as a
    // finished answer.
    if (aborted_) {
      fail_cancelled();
      return Outcome::Failed;
    }
    if (stopped_) return finish_ok();
    if (code != CURLE_OK) {
      // A callback that accepts fewer bytes than it was given makes libcurl report a bare write
      // error; the reason kept by on_body says more.
      if (chunk_failure_) {
        result_error_ =
            error(chunk_failure_->decode_failure ? NetworkErrorKind::Decode : NetworkErrorKind::Body,
                  chunk_failure_->text);
        return Outcome::Failed;
      }
      NetworkError e;
      e.url = display_url(request_.url);
      if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
        e.kind = NetworkErrorKind::Builder;
      } else if (code == CURLE_OPERATION_TIMEDOUT) {
        // Whether the head was complete decides the kind: a timeout before that point is a Request
        // error, after it a Body error.
        e.kind = head_done_ ? NetworkErrorKind::Body : NetworkErrorKind::Request;
        e.timeout = true;
      } else if (is_connect_failure(code)) {
        e.kind = NetworkErrorKind::Request;
        e.connect = true;
      } else {
        e.kind = head_done_ ? NetworkErrorKind::Body : NetworkErrorKind::Request;
      }
      e.causes.push_back(curl_easy_strerror(code));
      // The general text for the code comes first, then libcurl's detail when it filled the buffer
      // with something different.
      std::string detail(trim(error_buffer_));
      if (!detail.empty() && detail != e.causes.front()) e.causes.push_back(std::move(detail));
      result_error_ = std::move(e);
      return Outcome::Failed;
    }
    if (!redirecting_) return finish_ok();

    // libcurl has already resolved a relative Location against the current URL. The pointer
    // belongs to the handle, so the text is copied before the next reset.
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!location) return finish_ok();  // a 3xx without a usable Location is the answer
    std::string target(location);
    // The rule gets the target together with the URLs visited so far, and its refusal ends the
    // transfer before the target is contacted. The error then names the target rather than the
    // current URL.
    if (Status allowed = options_.redirect_rule(target, visited_); !allowed) {
      NetworkError e = error(NetworkErrorKind::Redirect, allowed.error().text());
      e.url = display_url(target);
      result_error_ = std::move(e);
      return Outcome::Failed;
    }
    // A 303 turns into a GET, and so does a POST answered with 301 or 302; a PUT answered with 302
    // keeps its method and body, as do requests answered with 307 or 308. HEAD stays HEAD. The
    // body goes together with the headers that describe it.
    if (head_.status == 303 || ((head_.status == 301 || head_.status == 302) && request_.method == "POST")) {
      if (request_.method != "HEAD") request_.method = "GET";
      request_.body.reset();
      std::erase_if(request_.headers, [](const HttpHeader& header) {
        std::string lower = to_lower_ascii(header.name);
        return lower == "content-type" || lower == "content-length";
      });
    }
    // Has to run before request_.url is replaced. A different scheme, host or port is another
    // origin, so credentials sent over https do not follow a redirect to http on the same host.
    if (origin_of(target) != origin_of(request_.url)) {
      std::erase_if(request_.headers, [](const HttpHeader& header) {
        return header.sensitive || always_sensitive(header.name);
      });
    }
    request_.url = target;
    visited_.push_back(std::move(target));
    return Outcome::Again;
  }

  void fail_with(NetworkError e) { result_error_ = std::move(e); }
  bool can_abort() const { return static_cast<bool>(options_.should_abort); }

  // True (and remembered) once the caller's abort check says so.
  bool abort_requested() {
    // Once set, the flag stays: the caller's check is not asked again, and finish reports the
    // cancellation whatever code libcurl returned.
    if (!aborted_ && options_.should_abort && options_.should_abort()) aborted_ = true;
    return aborted_;
  }
  void fail_cancelled() {
    NetworkError e = error(head_done_ ? NetworkErrorKind::Body : NetworkErrorKind::Request, "request cancelled");
    e.cancelled = true;
    result_error_ = std::move(e);
  }

  // Moves the result out, so it is meant to be called once, after the driver has ended the
  // transfer.
  NetResult<HttpResponse> take_response() {
    if (result_error_) return std::unexpected(std::move(*result_error_));
    HttpResponse response;
    static_cast<HttpResponseHead&>(response) = std::move(head_);
    response.body = std::move(body_);
    return response;
  }
  NetResult<HttpResponseHead> take_head() {
    if (result_error_) return std::unexpected(std::move(*result_error_));
    return std::move(head_);
  }

 private:
  // The head names the URL that answered, which after redirects is not the one first asked for.
  Outcome finish_ok() {
    head_.url = request_.url;
    return Outcome::Done;
  }

  NetworkError error(NetworkErrorKind kind, std::string cause) const {
    NetworkError e;
    e.kind = kind;
    e.url = display_url(request_.url);
    e.causes.push_back(std::move(cause));
    return e;
  }

  // Every address the hop's host resolves to must pass the caller's rule; a host that does not
  // resolve here is refused too, as nothing could be judged.
  std::optional<NetworkError> judge_host_addresses() const {
    UrlHandle u = parse_curl_url(request_.url);
    std::string host = u ? url_part(u.get(), CURLUPART_HOST) : "";
    // getaddrinfo takes an IPv6 literal without its brackets.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    const std::string port = u ? url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) : "";
    const std::vector<std::string> addresses =
        host.empty() ? std::vector<std::string>{} : host_addresses(host, port);
    // One refused address is enough to refuse the host, since the proxy might connect to that one.
    // An empty list starts out as refused.
    bool allowed = !addresses.empty();
    for (const std::string& address : addresses) allowed &= options_.peer_address_allowed(address);
    if (allowed) return std::nullopt;
    NetworkError e = error(NetworkErrorKind::Request,
                           addresses.empty() ? "the host could not be resolved to judge its address"
                                             : "the host's address is not allowed");
    e.connect = true;
    return e;
  }

  // aborted_, visited_ and the deadline are left alone, since they belong to the whole request and
  // not to one hop.
  void reset_hop() {
    head_ = {};
    body_.clear();
    body_bytes_ = 0;
    head_done_ = false;
    redirecting_ = false;
    stopped_ = false;
    chunk_failure_.reset();
    error_buffer_[0] = '\0';
  }

  // libcurl hands over one complete header line per call, including the status line and the empty
  // line that ends the head. Returning a number other than n makes it end the transfer.
  static size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A status line starts a new head and drops the headers of an earlier interim answer. For
      // "HTTP/1.1 404 Not Found" the three characters after the first space give 404; a line
      // without a space gives 0.
      self->head_.headers.clear();
      self->head_done_ = false;
      size_t sp = line.find(' ');
      self->head_.status =
          sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      return n;
    }
    if (line.empty()) {
      // head_done_ stays false, so a failure between the interim answer and the real one still
      // counts as a Request error.
      if (self->head_.status >= 100 && self->head_.status < 200) return n;  // interim answer
      self->head_done_ = true;
      if (self->options_.follow_redirects && is_redirect_status(self->head_.status) &&
          self->head_.header("location")) {
        // The head of a redirect is not shown to on_head, and on_body throws its body away; finish
        // takes it from there.
        self->redirecting_ = true;
        return n;
      }
      self->head_.url = self->request_.url;
      // A false from the handler means that the head was enough: returning 0 breaks the transfer
      // off, and finish reports success because stopped_ is set.
      if (self->on_head_ && !self->on_head_(self->head_)) {
        self->stopped_ = true;
        return 0;
      }
      return n;
    }
    // Split at the first colon, so a value that is itself a URL keeps its colons; a line without
    // one is ignored.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->head_.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }

  // libcurl calls this with the resolved address just before it connects, so the rule judges the
  // address dialled, not a name. In Url mode that address is the proxy's, so the rule is skipped
  // here and setup has judged the host instead. CURL_SOCKET_BAD makes this connection attempt
  // fail.
  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Transfer*>(user);
    if (self->options_.peer_address_allowed && self->options_.proxy_mode != ProxyMode::Url &&
        !self->options_.peer_address_allowed(socket_address_text(address))) {
      return CURL_SOCKET_BAD;
    }
#ifdef QUILLORY_TEST_HOOKS
    // The addresses of the test resolve list stand for hosts elsewhere: the rule above judged
    // the address itself, the connection goes to the loopback fake on the same port.
    if (self->resolve_addresses_.contains(socket_address_text(address))) {
      // Both structures store the port in network byte order, so it is carried over without
      // conversion.
      uint16_t port = address->family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&address->addr)->sin_port;
      sockaddr_in loopback{};
      loopback.sin_family = AF_INET;
      loopback.sin_port = port;
      loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::memcpy(&address->addr, &loopback, sizeof loopback);
      address->family = AF_INET;
      address->addrlen = sizeof loopback;
    }
    // Comes after the rewrite above, so that an address from the test list, by now loopback,
    // passes.
    if (!self->guard_file_.empty() && !loopback_socket_allowed(self->guard_file_, address)) return CURL_SOCKET_BAD;
#endif
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero result makes libcurl end the transfer; aborted_ is set by then, which finish
    // looks at first.
    return static_cast<Transfer*>(user)->abort_requested() ? 1 : 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // The bytes have to be accepted, as a short count would turn the redirect into a write error.
    if (self->redirecting_) return n;
    if (self->stopped_) return 0;
    // Counted before the data is passed on, so the piece that crosses the limit is not delivered.
    // With a limit of 1000 bytes and 900 received, a piece of 100 passes and one of 101 fails; a
    // limit of 0 means none.
    self->body_bytes_ += n;
    if (self->options_.max_body_bytes && self->body_bytes_ > self->options_.max_body_bytes) {
      self->chunk_failure_ = ChunkFailure{
          fmt::format("response body exceeds the limit of {} bytes", self->options_.max_body_bytes)};
      return 0;
    }
    // Without a chunk handler the body is gathered here for take_response.
    if (!self->on_chunk_) {
      self->body_.append(data, n);
      return n;
    }
    auto ok = self->on_chunk_(std::string_view(data, n));
    if (!ok) {
      // A stop ends the transfer as a success, while another failure is kept for finish to report;
      // both need the short count to make libcurl quit.
      if (ok.error().stop) {
        self->stopped_ = true;
      } else {
        self->chunk_failure_ = std::move(ok).error();
      }
      return 0;
    }
    return n;
  }

  const ClientOptions& options_;
  HttpRequest request_;
  HeadHandler on_head_;
  ChunkHandler on_chunk_;
  bool streaming_;
  Clock::time_point deadline_;
  std::vector<std::string> visited_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::string ca_file_;
  std::string guard_file_;
  std::vector<std::string> resolve_entries_;
  std::unordered_set<std::string> resolve_addresses_;
  std::unique_ptr<curl_slist, SlistDeleter> resolve_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  HttpResponseHead head_;
  std::string body_;
  uint64_t body_bytes_ = 0;
  bool head_done_ = false;
  bool redirecting_ = false;
  bool stopped_ = false;
  bool aborted_ = false;  // kept across hops: a cancelled request follows no redirect
  std::optional<ChunkFailure> chunk_failure_;
  // Set when the transfer has failed. The take functions look at it first, so a partly received
  // head or body is not handed out as an answer.
  std::optional<NetworkError> result_error_;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// curl_easy_perform waits up to a second between its looks at an idle transfer (and calls the
// progress function no more often), so a transfer that may be aborted runs in a multi handle of
// its own whose waits are short: the abort check is asked at every stage, also while the
// connection is made or the head is awaited.
CURLcode perform_abortable(CURL* easy, Transfer& transfer) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  // Without a multi handle the transfer still runs and can be aborted through on_progress, with
  // longer waits in between.
  if (!multi) return curl_easy_perform(easy);
  curl_multi_add_handle(multi.get(), easy);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      // A failure of the multi handle itself carries no code for the transfer, so a general one is
      // returned; finish reports it without the connect flag.
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    // Completion is tested before the abort check, so a transfer that has just ended is not
    // cancelled at this point.
    if (done) break;
    if (transfer.abort_requested()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early on socket activity; kAbortCheckMs caps the wait between two abort checks.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kAbortCheckMs), nullptr);
  }
  // The easy handle has to leave the multi handle before that one is cleaned up, and before the
  // caller resets it for a further hop.
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// Runs a transfer to its end on this thread, reusing one handle (and its connections).
void run_blocking(Transfer& transfer) {
  ensure_curl_global();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    NetworkError e;
    e.kind = NetworkErrorKind::Builder;
    e.causes.push_back("libcurl could not create a handle");
    transfer.fail_with(std::move(e));
    return;
  }
  for (;;) {
    // Clears the options of the previous hop, such as a POST body that a redirect has dropped, so
    // that setup starts from libcurl's defaults.
    curl_easy_reset(easy.get());
    if (auto e = transfer.setup(easy.get())) {
      transfer.fail_with(std::move(*e));
      return;
    }
    CURLcode code = transfer.can_abort() ? perform_abortable(easy.get(), transfer) : curl_easy_perform(easy.get());
    if (transfer.finish(easy.get(), code) != Transfer::Outcome::Again) return;
  }
}

// The network thread of the asynchronous clients: every transfer in one multi handle, woken
// when work arrives.
class AsyncEngine {
 public:
  // The order of the members matters: they are destroyed from last to first, so the curl handle
  // goes before the Transfer whose buffers and lists it points to.
  struct Job {
    std::unique_ptr<Transfer> transfer;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::function<void(Transfer&)> done;
  };

  static AsyncEngine& instance() {
    static AsyncEngine engine;
    return engine;
  }

  void submit(std::unique_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(job));
    }
    // curl_multi_wakeup may be called from another thread while the network thread polls. If it
    // comes before the poll, the next poll returns at once, so a job queued in between does not
    // wait out the full second.
    curl_multi_wakeup(multi_);
  }

  // The thread has to leave its loop first; after the join nothing else uses multi_ or active_.
  // Handles are then taken out of the multi handle before their jobs free them. Jobs left
  // unfinished end without their done functions being called.
  ~AsyncEngine() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (auto& [handle, job] : active_) curl_multi_remove_handle(multi_, handle);
    active_.clear();
    curl_multi_cleanup(multi_);
  }

 private:
  AsyncEngine() {
    ensure_curl_global();
    multi_ = curl_multi_init();
    // Started in the constructor's body, when multi_ is set and the members declared after thread_
    // exist; from the initialiser list, loop could reach the mutex and the queue before they were
    // built.
    thread_ = std::thread([this] { loop(); });
  }

  // Runs on the network thread, for new jobs and redirect hops alike; a job that comes back from a
  // redirect keeps its handle. When set-up fails the job ends here with done, as it is not in
  // active_ and loop would not find it.
  void start_hop(std::unique_ptr<Job> job) {
    if (!job->easy) job->easy.reset(curl_easy_init());
    if (!job->easy) {
      NetworkError e;
      e.kind = NetworkErrorKind::Builder;
      e.causes.push_back("libcurl could not create a handle");
      job->transfer->fail_with(std::move(e));
      job->done(*job->transfer);
      return;
    }
    curl_easy_reset(job->easy.get());
    if (auto e = job->transfer->setup(job->easy.get())) {
      job->transfer->fail_with(std::move(*e));
      job->done(*job->transfer);
      return;
    }
    // Taken before job is moved into the map, where the same pointer serves as the key.
    CURL* handle = job->easy.get();
    curl_multi_add_handle(multi_, handle);
    active_.emplace(handle, std::move(job));
  }

  void loop() {
    for (;;) {
      std::deque<std::unique_ptr<Job>> incoming;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        // Swapped out so that the lock is free while hops are set up and done functions run: a
        // done function may send another request, and submit takes the same mutex.
        incoming.swap(pending_);
      }
      for (auto& job : incoming) start_hop(std::move(job));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Copied out first, as the message is no longer valid once the handle has been removed
        // from the multi handle.
        CURL* handle = msg->easy_handle;
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, handle);
        auto it = active_.find(handle);
        if (it == active_.end()) continue;
        // The job leaves active_ before finish is asked, since start_hop puts the same handle back
        // under the same key for a redirect.
        std::unique_ptr<Job> job = std::move(it->second);
        active_.erase(it);
        if (job->transfer->finish(handle, code) == Transfer::Outcome::Again) {
          start_hop(std::move(job));
        } else {
          // Runs on the network thread, so while this function works the other asynchronous
          // transfers stand still.
          job->done(*job->transfer);
        }
      }
      // Ends early on socket activity, a libcurl timer or a wakeup.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  // Guards pending_ and stop_. active_ needs no lock: the network thread alone uses it until the
  // destructor has joined that thread.
  std::mutex mutex_;
  std::deque<std::unique_ptr<Job>> pending_;
  bool stop_ = false;
  std::unordered_map<CURL*, std::unique_ptr<Job>> active_;
};

struct IconvCloser {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// For text/html; Charset="GBK" the first piece has no equals sign and is skipped, and the second
// gives gbk. The first charset parameter wins; a quote without its partner stays in the value.
std::optional<std::string> charset_of(std::string_view content_type) {
  for (const std::string& piece : split(content_type, ';')) {
    std::string_view p = trim(piece);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (to_lower_ascii(trim(p.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(p.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return to_lower_ascii(value);
  }
  return std::nullopt;
}

}  // namespace

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post_json(std::string url, std::string json_body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(json_body);
  r.headers.push_back({"Content-Type", "application/json", false});
  return r;
}

// Appends without looking for the same name, so two calls add two headers. One marked sensitive is
// dropped when a redirect leads to another origin. Returning the request lets calls be chained.
HttpRequest& HttpRequest::header(std::string name, std::string value, bool sensitive) {
  headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

// Names compare without regard to case; of several headers with one name the first is returned.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  const std::string wanted = to_lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (to_lower_ascii(key) == wanted) return value;
  }
  return std::nullopt;
}

// Text with no charset, or with one that iconv does not know, is treated as UTF-8.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::optional<std::string> charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (!charset || *charset == "utf-8" || *charset == "utf8" || *charset == "us-ascii")
    return sanitize_utf8(body);
  iconv_t raw = iconv_open("UTF-8", charset->c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return sanitize_utf8(body);
  std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> cd(raw);
  std::string out;
  // Four bytes per input byte plus a little room, which keeps growth in the loop rare: a body of
  // 100 bytes gets 416.
  out.resize(body.size() * 4 + 16);
  char* in_ptr = const_cast<char*>(body.data());
  size_t in_left = body.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  // iconv moves the pointers and counts as it goes, so after an error the next round resumes where
  // conversion stopped. Read as GBK, the bytes 'a', 0xFF, 'b' give a, a replacement character and
  // b.
  while (in_left > 0) {
    if (iconv(cd.get(), &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      // The offset is saved because resize may move the buffer and leave out_ptr dangling.
      size_t used = out_ptr - out.data();
      out.resize(out.size() * 2);
      out_ptr = out.data() + used;
      out_left = out.size() - used;
      continue;
    }
    // An invalid or cut-off sequence: one replacement character, then go on.
    if (out_left < 3) {
      size_t used = out_ptr - out.data();
      out.resize(out.size() + 16);
      out_ptr = out.data() + used;
      out_left = out.size() - used;
    }
    // These three bytes are U+FFFD in UTF-8. One input byte is skipped with it, which guarantees
    // that the loop moves on.
    std::memcpy(out_ptr, "\xEF\xBF\xBD", 3);
    out_ptr += 3;
    out_left -= 3;
    ++in_ptr;
    --in_left;
  }
  out.resize(out_ptr - out.data());
  return sanitize_utf8(out);
}

std::optional<std::string> url_scheme(std::string_view url) {
  auto parsed = parse_url(trim(url));
  if (!parsed) return std::nullopt;
  return parsed->scheme;
}

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = parse_url(trim(url));
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return *parsed->host;
}

// visited holds the starting URL as well, so its size at the nth redirect is n. With a limit of 3,
// the third redirect sees 3 and passes, while the fourth sees 4 and fails.
Status default_redirect_rule(std::string_view, const std::vector<std::string>& visited) {
  if (visited.size() > kMaxRedirects) return fail("too many redirects");
  return {};
}

Status validate_proxy_url(std::string_view url) {
  UrlHandle u = parse_curl_url(trim(url));
  if (!u) return fail("invalid proxy URL");
  const std::string scheme = to_lower_ascii(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
      scheme != "socks5" && scheme != "socks5h") {
    return fail(fmt::format("unsupported proxy scheme `{}`", scheme));
  }
  if (url_part(u.get(), CURLUPART_HOST).empty()) return fail("proxy URL has no host");
  return {};
}

// Meant for the end of the stream, to fetch a last line that had no line break: "data\r" gives
// "data", a lone "\r" gives an empty line, and an empty buffer gives nothing.
std::optional<std::string> LineSplitter::finish() {
  if (buffer_.empty()) return std::nullopt;
  std::string rest = std::move(buffer_);
  // A moved-from string has no guaranteed content; clearing it makes a second call return nothing.
  buffer_.clear();
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  return rest;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

// Each call builds its own Transfer and curl handle, so calls share just the options, which are
// read and not changed. Blocks until the answer, a failure or the deadline.
NetResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  Transfer transfer(options_, request, nullptr, nullptr, false);
  run_blocking(transfer);
  return transfer.take_response();
}

NetResult<HttpResponseHead> HttpClient::send_streaming(const HttpRequest& request, const HeadHandler& on_head,
                                                       const ChunkHandler& on_chunk) const {
  // An empty handler would make on_body gather the whole body, which take_head then drops; this
  // one discards it piece by piece.
  ChunkHandler sink =
      on_chunk ? on_chunk : [](std::string_view) -> std::expected<void, ChunkFailure> { return {}; };
  Transfer transfer(options_, request, on_head, sink, true);
  run_blocking(transfer);
  return transfer.take_head();
}

AsyncHttpClient::AsyncHttpClient(ClientOptions options) : options_(std::move(options)) {}

namespace {
// The options live as long as the transfer: each job keeps its own copy.
struct OwnedTransfer : Transfer {
  OwnedTransfer(std::shared_ptr<const ClientOptions> options, HttpRequest request, HeadHandler on_head,
                ChunkHandler on_chunk, bool streaming)
      : Transfer(*options, std::move(request), std::move(on_head), std::move(on_chunk), streaming),
        keep_(std::move(options)) {}
  // Keeps alive the options that the base class refers to. The base is built first, and moving the
  // shared_ptr afterwards does not move the options themselves.
  std::shared_ptr<const ClientOptions> keep_;
};
}  // namespace

// The options are copied into the job, so the client may be destroyed before the answer comes.
// done is called on the network thread, also when the request fails before it is sent.
void AsyncHttpClient::send(HttpRequest request, std::function<void(NetResult<HttpResponse>)> done) const {
  auto job = std::make_unique<AsyncEngine::Job>();
  job->transfer = std::make_unique<OwnedTransfer>(std::make_shared<const ClientOptions>(options_),
                                                  std::move(request), nullptr, nullptr, false);
  job->done = [done = std::move(done)](Transfer& t) { done(t.take_response()); };
  AsyncEngine::instance().submit(std::move(job));
}

// Waiting for this future inside a callback of an asynchronous request would block the network
// thread that has to fulfil it.
std::future<NetResult<HttpResponse>> AsyncHttpClient::send(HttpRequest request) const {
  // std::function needs a copyable callable and a promise can only be moved, so it is held through
  // a shared_ptr.
  auto promise = std::make_shared<std::promise<NetResult<HttpResponse>>>();
  auto future = promise->get_future();
  send(std::move(request), [promise](NetResult<HttpResponse> r) { promise->set_value(std::move(r)); });
  return future;
}

// on_head, on_chunk and done are called on the network thread, so a slow handler delays the other
// asynchronous transfers.
void AsyncHttpClient::send_streaming(HttpRequest request, HeadHandler on_head, ChunkHandler on_chunk,
                                     std::function<void(NetResult<HttpResponseHead>)> done) const {
  if (!on_chunk) on_chunk = [](std::string_view) -> std::expected<void, ChunkFailure> { return {}; };
  auto job = std::make_unique<AsyncEngine::Job>();
  job->transfer =
      std::make_unique<OwnedTransfer>(std::make_shared<const ClientOptions>(options_), std::move(request),
                                      std::move(on_head), std::move(on_chunk), true);
  job->done = [done = std::move(done)](Transfer& t) { done(t.take_head()); };
  AsyncEngine::instance().submit(std::move(job));
}

// 30 seconds become 30000 ms for the request including its redirects; 0 leaves no time, so setup
// fails with a timeout before anything is sent.
ClientOptions standard_client_options(uint64_t timeout_secs) {
  ClientOptions options;
  options.total_timeout_ms = timeout_secs * 1000;
  return options;
}

// Without a choice libcurl is left to read the environment itself. An invalid URL leaves the
// options unchanged and returns an error, so that a client is not built without the proxy it was
// given.
Status apply_chosen_proxy(ClientOptions& options, const std::optional<ChosenProxy>& proxy) {
  if (!proxy) {
    options.proxy_mode = ProxyMode::Default;
    return {};
  }
  if (Status ok = validate_proxy_url(proxy->url); !ok)
    return fail(ok.error().with_prefix("代理配置无效："));
  options.proxy_mode = ProxyMode::Url;
  options.proxy_url = std::string(trim(proxy->url));
  // The no_proxy exceptions belong to the environment's proxy; one from another source is used for
  // every host.
  options.environment_no_proxy = proxy->source == ProxySource::Environment;
  return {};
}

Result<HttpClient> build_blocking_client(const std::filesystem::path& data_dir,
                                         std::optional<std::string_view> explicit_proxy,
                                         uint64_t timeout_secs) {
  ClientOptions options = standard_client_options(timeout_secs);
  QY_CHECK(apply_chosen_proxy(options, resolve_network_proxy(data_dir, explicit_proxy)));
  return HttpClient(std::move(options));
}

Result<HttpClient> build_direct_client(uint64_t timeout_secs) {
  ClientOptions options = standard_client_options(timeout_secs);
  options.proxy_mode = ProxyMode::None;
  return HttpClient(std::move(options));
}

Result<AsyncHttpClient> build_async_client(const std::filesystem::path& data_dir, uint64_t timeout_secs) {
  ClientOptions options = standard_client_options(timeout_secs);
  QY_CHECK(apply_chosen_proxy(options, resolve_network_proxy(data_dir, std::nullopt)));
  return AsyncHttpClient(std::move(options));
}

Result<AsyncHttpClient> build_direct_async_client(uint64_t timeout_secs) {
  ClientOptions options = standard_client_options(timeout_secs);
  options.proxy_mode = ProxyMode::None;
  return AsyncHttpClient(std::move(options));
}

Result<AsyncClientPair> build_async_client_pair(const std::filesystem::path& data_dir,
                                                uint64_t timeout_secs) {
  std::optional<ChosenProxy> proxy = resolve_network_proxy(data_dir, std::nullopt);
  ClientOptions options = standard_client_options(timeout_secs);
  QY_CHECK(apply_chosen_proxy(options, proxy));
  AsyncClientPair pair{AsyncHttpClient(std::move(options)), std::nullopt};
  // A direct fallback is offered just for a proxy that came from the environment. With a proxy
  // from another source the pair has no fallback, so the caller is given no client that goes round
  // it.
  if (proxy && proxy->source == ProxySource::Environment) {
    if (auto fallback = build_direct_async_client(timeout_secs)) pair.fallback = std::move(*fallback);
  }
  return pair;
}

void apply_test_switches_from_environment() {
  const char* ca = std::getenv("QUILLORY_TEST_CA_FILE");
#ifdef QUILLORY_TEST_HOOKS
  if (ca && *ca) {
    log_info("net", "test build: every HTTP client trusts the certificate authority {} instead of the system's", ca);
    testing::set_trusted_ca_file_for_tests(ca);
  }
  if (auto guard = loopback_guard_file())
    log_info("net", "test build: connections outside loopback are refused and recorded in {}", *guard);
  if (const char* resolve = std::getenv("QUILLORY_TEST_RESOLVE"); resolve && *resolve) {
    std::vector<std::string> entries;
    // Cuts the text at commas and drops blank pieces: "a, ,b" gives a and b. When no comma is
    // left, substr takes the whole rest and the empty view ends the loop.
    for (std::string_view rest = resolve; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string_view entry = trim(rest.substr(0, comma));
      if (!entry.empty()) entries.emplace_back(entry);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    log_info("net", "test build: host names resolved by the test list {}", resolve);
    testing::set_resolve_list_for_tests(std::move(entries));
  }
#else
  if (ca && *ca) log_info("net", "QUILLORY_TEST_CA_FILE is ignored: this build has no test switches");
#endif
}

namespace testing {
void set_trusted_ca_file_for_tests(std::string path) {
  std::lock_guard lock(trust_mutex());
  trusted_ca_file() = std::move(path);
}
// Replaces the whole list. A hop already set up keeps the copy it took; the next call of setup
// sees the new entries.
void set_resolve_list_for_tests(std::vector<std::string> entries) {
  std::lock_guard lock(trust_mutex());
  resolve_list() = std::move(entries);
}
}  // namespace testing

}  // namespace quillory::net
