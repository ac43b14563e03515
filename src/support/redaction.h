#pragma once
// Secrets the process has handed to the network on its own (a proxy's user name and password):
// they are remembered here, and every command's error text is cleaned of them before a page,
// a script or a log sees it, whichever answer brought them back.
#include <string>
#include <string_view>

namespace quillory {

// Remembers the credentials of a proxy URL ("scheme://user:pass@host:port"): the password as
// written and decoded, "user:pass", and its Basic form (base64 of "user:pass"). A URL without a
// password adds nothing.
void remember_proxy_credentials(std::string_view proxy_url);

// The text with every remembered secret replaced by "[redacted]".
std::string redact_remembered_secrets(std::string text);

}  // namespace quillory
