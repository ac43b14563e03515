/*
 * Backs two commands that read and write named secrets in the application's credential store. Both
 * handlers validate names with check_name and turn them into store accounts with account_of, so a
 * value written by one is found by the other.
 */
#include "ai_gateway/canvas_ai_secrets.h"

#include <fmt/format.h>

#include "platform/credential_store.h"
#include "support/json.h"
#include "support/paths.h"

namespace quillory {
namespace {

constexpr size_t kMaxNames = 64;
constexpr size_t kMaxNameBytes = 96;
// A secret is a key or a header value; anything far larger is not one.
constexpr size_t kMaxSecretBytes = 16 * 1024;

// Names are limited to 1 to 96 bytes of ASCII letters, digits and `_-.:`. The error message cuts
// the name to the same limit, so an oversized one is not echoed in full.
Status check_name(const std::string& name) {
  bool ok = !name.empty() && name.size() <= kMaxNameBytes;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '-' || c == '.' || c == ':';
    if (!allowed) ok = false;
  }
  if (!ok) return fail(fmt::format("无效的密钥名称：{}", name.substr(0, kMaxNameBytes)));
  return {};
}

// The prefix keeps these entries apart from others stored under the same application identifier.
// Changing it would orphan the secrets already saved.
std::string account_of(const std::string& name) {
  return "canvas_ai:" + name;
}

// A missing entry is returned as "", so each requested name appears in the reply. One invalid name
// or store error fails the whole call, and repeated names collapse into one key.
CommandReply get_secrets(CommandCall& call) {
  QY_TRY(names, call.args.required_as<std::vector<std::string>>("names", json::to_string_list));
  if (names.size() > kMaxNames) return fail("一次读取的密钥过多");
  if (!call.app.credentials) return fail("没有可用的凭据存储");
  Json out = Json::object();
  for (const std::string& name : names) {
    QY_CHECK(check_name(name));
    QY_TRY(found, call.app.credentials->get(kAppIdentifier, account_of(name)));
    out[name] = found.value_or("");
  }
  return out;
}

// Name and size are checked before the store is touched. After a removal, get_secrets reports ""
// for that name, the same value that was passed in.
CommandReply set_secret(CommandCall& call) {
  QY_TRY(name, call.args.string("name"));
  QY_TRY(value, call.args.string("value"));
  QY_CHECK(check_name(name));
  if (value.size() > kMaxSecretBytes) return fail("密钥过长");
  if (!call.app.credentials) return fail("没有可用的凭据存储");
  if (value.empty()) {
    QY_CHECK(call.app.credentials->remove(kAppIdentifier, account_of(name)));
  } else {
    QY_CHECK(call.app.credentials->set(kAppIdentifier, account_of(name), value));
  }
  return Json(nullptr);
}

}  // namespace

void register_canvas_ai_secret_commands(CommandTable& table) {
  // The Secret Service answers over D-Bus and may wait on an unlock prompt: off the main thread.
  table.add("get_canvas_ai_secrets", CommandMode::SyncOffMain, "{names: string[]} -> object", get_secrets);
  table.add("set_canvas_ai_secret", CommandMode::SyncOffMain, "{name: string, value: string} -> null", set_secret);
}

}  // namespace quillory
