#pragma once
// What a failed request reports: a kind, the address it belongs to and the chain of causes, and
// the three text forms the pages see.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillory::net {

enum class NetworkErrorKind {
  Builder,   // the request could not be built (bad address, bad proxy)
  Request,   // sending the request or waiting for the response head failed
  Redirect,  // a redirect could not be followed or was refused
  Status,    // a status treated as an error
  Body,      // reading or writing a body failed
  Decode,    // the body could not be decoded
  Upgrade,   // a protocol upgrade failed
};

struct NetworkError {
  NetworkErrorKind kind = NetworkErrorKind::Request;
  bool timeout = false;             // connect or total time-out
  bool connect = false;             // no connection: name resolution, TCP, TLS or proxy
  bool cancelled = false;           // the caller's abort check ended the transfer
  std::string url;                  // the request address, already reduced by `display_url`
  long status = 0;                  // for Status
  std::vector<std::string> causes;  // the direct cause first
};

template <class T>
using NetResult = std::expected<T, NetworkError>;

// The address as error texts may show it: scheme, host, port and path; user name, password,
// query and fragment are dropped, since they can carry keys. Text that does not parse as an
// absolute URL becomes "[请求地址已隐藏]".
std::string display_url(std::string_view url);

// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>".
std::string http_status_text(long status);
std::string_view http_reason_phrase(long status);

// The client's own description: "error sending request for url (https://host/path)" and so on,
// followed by ": " and the direct cause when there is one.
std::string client_error_text(const NetworkError& error);

// The error value of a failed request: the network kind (timed out or not) with `text`.
Error network_failure(const NetworkError& error, std::string text);
// The same with `before` followed by client_error_text(error) as its text.
Error network_failure_after(const NetworkError& error, std::string_view before);

// A category ("超时", "连接/DNS/TLS/代理", ...) with up to four cleaned causes, every word that
// holds an address hidden behind "[请求地址已隐藏]".
std::string describe_network_error(const NetworkError& error);

// "AI 请求失败：{}；无代理直连重试也失败：{}" and its GET twin, proxied failure first.
std::string direct_retry_failure_text(const NetworkError& first, const NetworkError& second);
std::string direct_retry_get_failure_text(const NetworkError& first, const NetworkError& second);

}  // namespace quillory::net
