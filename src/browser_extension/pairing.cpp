/*
 * Keeps the pairing token on disk and derives from it the credential that proves an extension is
 * paired with a browser. A load parses and checks the JSON file; if that gives no usable token, a
 * fresh one is made and written through the atomic save. Credentials are HMACs keyed with the
 * decoded token, so a new token invalidates those made with the old one. Pairing windows live in
 * the shared manager state, are written and read under its runtime mutex, and must be opened for a
 * browser before the window check can admit an extension.
 */
#include "browser_extension/pairing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "support/files.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::browser_extension {
namespace fs = std::filesystem;

namespace {

// Heads the credential message, so a credential can never double as an HMAC of anything else.
constexpr std::string_view kCredentialTag = "quillory-extension-credential-v2";

// A member named twice among the fields of the file's object or of a paired record.
std::optional<std::string> duplicate_field(std::string_view text) {
  // One Frame stands for each object or array still open, innermost last. This needs its own pass
  // over the text, because a parsed JSON object holds one value per name and no longer shows a
  // repeat.
  struct Frame {
    std::string key_in_parent;  // the member this object is the value of ("" at the top)
    int level = 0;              // 0 top object, 1 pairedExtensions, 2 a paired record, -1 other
    std::set<std::string> seen;
  };
  std::vector<Frame> frames;
  std::string last_key;
  std::optional<std::string> found;
  // Level 1 has no known names: its keys are the record keys, so a repeat there is not reported,
  // and neither is a repeat of an unknown member.
  auto known = [](int level, const std::string& key) {
    if (level == 0)
      return key == "extensionPairingToken" || key == "pairedExtensions" || key == "setupPromptDismissed";
    if (level == 2) return key == "browser" || key == "extensionId" || key == "pairedAt";
    return false;
  };
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      // The level follows from the parent frame and the key just read. In {"pairedExtensions":
      // {"k": {"browser": ...}}} the three objects get levels 0, 1 and 2; an object anywhere else
      // gets -1 and is not checked.
      int level = -1;
      if (frames.empty())
        level = 0;
      else if (frames.back().level == 0 && last_key == "pairedExtensions")
        level = 1;
      else if (frames.back().level == 1)
        level = 2;
      frames.push_back({last_key, level, {}});
    } else if (event == E::object_end) {
      if (!frames.empty()) frames.pop_back();
    } else if (event == E::array_start) {
      // Arrays get a frame too, so an object inside one sees a parent of level -1 and is not taken
      // for the pairedExtensions map or a record.
      frames.push_back({last_key, -1, {}});
    } else if (event == E::array_end) {
      if (!frames.empty()) frames.pop_back();
    } else if (event == E::key) {
      last_key = parsed.get<std::string>();
      // The insert fails on the second sight of a name in the same object. The first repeat found
      // is kept, and later ones do not replace it.
      if (!frames.empty() && !found && known(frames.back().level, last_key) &&
          !frames.back().seen.insert(last_key).second)
        found = last_key;
    }
    return true;
  };
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. The
  // value itself is not needed, since the callback has recorded the result.
  nlohmann::json ignored = nlohmann::json::parse(text.begin(), text.end(), callback, false);
  (void)ignored;
  return found;
}

// The first member that is missing or of the wrong type ends the decoding with its error, so a
// record is never returned half filled.
Result<PairedExtension> parse_record(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct PairedExtension"));
  PairedExtension record;
  QY_TRY(browser, json::field<BrowserKind>(value, "browser", browser_from_json));
  QY_TRY(id, json::field<std::string>(value, "extensionId", json::to_string));
  QY_TRY(paired_at, json::field<uint64_t>(value, "pairedAt", json::to_u64));
  record.browser = browser;
  record.extension_id = std::move(id);
  record.paired_at = paired_at;
  return record;
}

// Readers of the path see either the old content or the complete new one, because the text is
// finished under a sibling name and then renamed. The sibling shares the folder, as rename cannot
// cross file systems.
Status write_private_file_atomic(const fs::path& path, std::string_view content) {
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = path;
  // Process id and counter keep concurrent saves apart, for example ".tmp-4321-0" and then
  // ".tmp-4321-1". O_EXCL makes the open fail rather than reuse a file that already has the name.
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  Status st;
  // The mode given to open is reduced by the umask; fchmod sets exactly 0600 before the token is
  // written.
  if (::fchmod(fd, 0600) != 0) st = fail(os_error_text(errno));
  if (st) st = write_all(fd, content);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file. Each step runs only if the earlier ones succeeded, except close, which
  // must run in either case and does not overwrite an earlier error.
  if (st && ::fsync(fd) != 0) st = fail(os_error_text(errno));
  if (::close(fd) != 0 && st) st = fail(os_error_text(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(os_error_text(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  const fs::path dir = path.parent_path();
  // Syncing the folder makes the rename itself durable. It is best effort: the new file is already
  // in place, so a failure here does not fail the save.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<PairingConfig> fresh_config() {
  QY_TRY(token, new_pairing_token());
  PairingConfig config;
  config.extension_pairing_token = std::move(token);
  return config;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character with is_hex_digit; anything else falls through to the
// upper-case arithmetic. For example 'c' gives 99 - 97 + 10 = 12.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

Result<fs::path> app_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is treated as unset, as the XDG rules ask, so the folder
  // does not depend on the working directory.
  if (xdg && *xdg == '/') return fs::path(xdg) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return fail("the configuration folder is unknown: HOME is not set");
  return *home / ".config" / kAppIdentifier;
}

Result<PairingConfig> parse_pairing_config(std::string_view text) {
  QY_TRY(value, parse_json(text));
  // This runs after parse_json, so malformed text is reported as a syntax error and not as a
  // duplicate.
  if (auto dup = duplicate_field(text)) return fail(fmt::format("duplicate field `{}`", *dup));
  if (!value.is_object()) return fail(json::invalid_type(value, "struct PairingConfig"));
  PairingConfig config;
  // Only presence and type are checked here. Whether the token is usable is decided by
  // load_or_create_pairing_config, which treats a bad token differently from a file that does not
  // parse.
  QY_TRY(token, json::field<std::string>(value, "extensionPairingToken", json::to_string));
  config.extension_pairing_token = std::move(token);
  if (const Json* paired = json::find(value, "pairedExtensions")) {
    if (!paired->is_object()) return fail(json::invalid_type(*paired, "a map"));
    for (const auto& [key, record] : paired->items()) {
      QY_TRY(parsed, parse_record(record));
      config.paired_extensions[key] = std::move(parsed);
    }
  }
  if (const Json* dismissed = json::find(value, "setupPromptDismissed")) {
    QY_TRY(flag, json::to_bool(*dismissed));
    config.setup_prompt_dismissed = flag;
  }
  return config;
}

std::string serialize_pairing_config(const PairingConfig& config) {
  Json out = Json::object();
  out["extensionPairingToken"] = config.extension_pairing_token;
  Json paired = Json::object();
  for (const auto& [key, record] : config.paired_extensions) {
    Json r = Json::object();
    r["browser"] = std::string(browser_text(record.browser));
    r["extensionId"] = record.extension_id;
    r["pairedAt"] = record.paired_at;
    paired[key] = std::move(r);
  }
  out["pairedExtensions"] = std::move(paired);
  out["setupPromptDismissed"] = config.setup_prompt_dismissed;
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw from
  // dump.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status save_pairing_config(const fs::path& path, const PairingConfig& config) {
  // A bare file name has no parent path and is written to the working directory, so there is no
  // folder to create.
  if (path.has_parent_path()) QY_CHECK(create_dirs(path.parent_path()));
  return write_private_file_atomic(path, serialize_pairing_config(config));
}

Result<std::string> new_pairing_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("the secure random source failed");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool is_valid_pairing_token(std::string_view token) {
  // 64 digits are the 32 key bytes that new_pairing_token makes. Both letter cases pass, and they
  // decode to the same key.
  if (token.size() != 64) return false;
  for (char c : token)
    if (!is_hex_digit(c)) return false;
  return true;
}

Result<LoadedPairingConfig> load_or_create_pairing_config(const fs::path& path) {
  LoadedPairingConfig loaded;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    // A read error returns here, before anything is renamed or overwritten, so a file that is
    // merely unreadable for now keeps its token and pairings.
    QY_TRY(text, read_file(path));
    auto parsed = parse_pairing_config(text);
    if (parsed && is_valid_pairing_token(parsed->extension_pairing_token)) {
      loaded.config = std::move(*parsed);
      return loaded;
    }
    // A file that parses but has a bad token is replaced without a backup or a notice; the
    // moved-aside copy and the notice belong to the parse failure below.
    if (parsed) {
      // Credentials come from the token, so the old pairings cannot be kept with a new one.
      log_info("browser-extension", "the pairing token in {} is not 64 hexadecimal digits; a new one is made",
               path.string());
    } else {
      fs::path aside = path;
      aside += ".bak";
      // The rename must come before the save, which would otherwise overwrite the malformed
      // content. A ".bak" left from an earlier time is replaced.
      if (::rename(path.c_str(), aside.c_str()) != 0) return fail(os_error_text(errno));
      log_info("browser-extension", "{} could not be read ({}); it was moved to {} and a new one is made",
               path.string(), parsed.error(), aside.filename().string());
      loaded.notice = fmt::format("配对配置文件无法读取（{}），已另存为 {} 并重新创建；请重新配对浏览器扩展",
                                  parsed.error(), aside.filename().string());
    }
  }
  QY_TRY(config, fresh_config());
  // The new token is returned only once it is on disk. Otherwise credentials could be handed out
  // that stop matching after a restart.
  QY_CHECK(save_pairing_config(path, config));
  loaded.config = std::move(config);
  return loaded;
}

void open_pairing_window(BrowserExtensionManagerState& state, BrowserKind browser,
                         ConnectionState window_state, std::string message) {
  const uint64_t now = unix_now_secs();
  std::lock_guard lock(state.runtime.mutex);
  PairingWindow window;
  window.state = window_state;
  window.message = std::move(message);
  window.deadline = now + kPairingWindowSecs;
  // The whole entry is replaced, so an extension id bound to an earlier window does not carry over
  // into this one.
  state.runtime.value.pairing_windows[browser] = std::move(window);
}

bool is_pairing_window_open(BrowserExtensionManagerState& state, BrowserKind browser,
                            std::string_view extension_id) {
  const uint64_t now = unix_now_secs();
  std::lock_guard lock(state.runtime.mutex);
  const auto& windows = state.runtime.value.pairing_windows;
  auto it = windows.find(browser);
  // The deadline itself is already outside the window: opened at 1000 it ends at 1600, so 1599 is
  // admitted and 1600 is not. Expired entries stay in the map and are simply ignored.
  if (it == windows.end() || it->second.deadline <= now) return false;
  const PairingWindow& w = it->second;
  if (w.state != ConnectionState::WaitingForPairing &&
      w.state != ConnectionState::WaitingForBrowserConfirmation)
    return false;
  return !w.paired_extension_id || *w.paired_extension_id == extension_id;
}

Result<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail("Odd number of digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    for (size_t k = i; k < i + 2; ++k) {
      // Both digits of a pair are checked before hex_value sees them. Positions count bytes from
      // zero, so "0g" reports 'g' at position 1; bytes outside printable ASCII are shown as \x and
      // two digits.
      if (!is_hex_digit(hex[k])) {
        const unsigned char c = static_cast<unsigned char>(hex[k]);
        std::string shown =
            c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
        return fail(fmt::format("Invalid character '{}' at position {}", shown, k));
      }
    }
    // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79. Empty input decodes to an
    // empty string and is no error.
    out.push_back(static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1])));
  }
  return out;
}

namespace {

Result<std::string> credential_bytes(std::string_view token, BrowserKind browser,
                                     std::string_view extension_id) {
  // The key is the 32 decoded bytes, not the 64 digits as text, so the letter case of the stored
  // token does not change the credential.
  QY_TRY(key, hex_decode(token));
  const std::string message = fmt::format("{}:{}:{}", kCredentialTag, browser_text(browser), extension_id);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length))
    return fail("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(mac), length);
}

}  // namespace

Result<std::string> compute_pairing_credential(std::string_view token, BrowserKind browser,
                                               std::string_view extension_id) {
  QY_TRY(mac, credential_bytes(token, browser, extension_id));
  return hex_encode(mac);
}

bool credential_matches(std::string_view token, BrowserKind browser, std::string_view extension_id,
                        std::string_view credential) {
  // Decoding first lets a credential in upper-case digits match as well. Malformed input and a
  // failed computation both count as no match.
  auto given = hex_decode(credential);
  if (!given || given->size() != 32) return false;
  auto expected = credential_bytes(token, browser, extension_id);
  // Both lengths must be settled before the comparison, which reads 32 bytes from each side.
  if (!expected || expected->size() != 32) return false;
  return CRYPTO_memcmp(given->data(), expected->data(), 32) == 0;
}

std::string paired_extension_key(BrowserKind browser, std::string_view extension_id) {
  // Browser text and id are joined in the same order as in the credential message, so one id used
  // in two browsers gives two keys.
  return fmt::format("{}:{}", browser_text(browser), extension_id);
}

}  // namespace quillory::browser_extension
