/*
 * Keeps one JSON file per phone item in a folder, named by the item's id. journal_mobile_item
 * writes an entry, pending_mobile_items reads the entries back in time order, and
 * mark_mobile_items_filed deletes those the page has filed. The folder is the shared state, and
 * the same id pattern guards writing, listing and removal.
 */
#include "intake/mobile_inbox.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "shell/dispatcher.h"
#include "support/files.h"
#include "support/time.h"

namespace quillory::intake {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntrySuffix = ".json";
// Both commands in call order: a list never misses a removal asked before it.
constexpr const char* kInboxLane = "mobile-inbox";

Result<std::string> random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return fail("the secure random source failed");
  // Sets the version 4 and variant bits of a random UUID: a byte 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Only what journal_mobile_item makes names an entry, so an id from a page never leaves the folder.
bool is_entry_id(std::string_view id) {
  // 32 hex digits and 4 dashes. Upper-case digits are refused, so an item arriving with such an id
  // gets a new one.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

fs::path inbox(const fs::path& data_dir) {
  return data_dir / kMobileInboxFolder;
}

}  // namespace

Status journal_mobile_item(const fs::path& data_dir, Json& payload) {
  // The payload is changed in place, so the caller goes on with the id and time that were written.
  if (!payload.contains("id") || !payload["id"].is_string() || !is_entry_id(payload["id"].get<std::string>())) {
    QY_TRY(id, random_uuid());
    payload["id"] = id;
  }
  if (!payload.contains("createdAt")) payload["createdAt"] = now_ms();
  const fs::path folder = inbox(data_dir);
  QY_CHECK(create_dirs(folder));
  const std::string id = payload["id"].get<std::string>();
  return write_file_atomic(folder / (id + std::string(kEntrySuffix)), dump_json(payload));
}

std::vector<Json> pending_mobile_items(const fs::path& data_dir) {
  std::vector<std::pair<int64_t, Json>> found;
  std::error_code ec;
  fs::directory_iterator it(inbox(data_dir), ec);
  // A missing folder sets the error at once and gives an empty list; an error midway ends the
  // listing with what was found.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kEntrySuffix) || !is_entry_id(name.substr(0, name.size() - kEntrySuffix.size())))
      continue;
    auto text = read_file(it->path());
    if (!text) continue;
    auto value = parse_json(*text);
    if (!value || !value->is_object()) continue;
    const auto at = value->find("createdAt");
    // An entry without an integer time sorts as 0. The value is moved inside emplace_back, after
    // `at` has been read.
    found.emplace_back(at != value->end() && at->is_number_integer() ? at->get<int64_t>() : 0, std::move(*value));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> out;
  out.reserve(found.size());
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

Result<size_t> mark_mobile_items_filed(const fs::path& data_dir, const std::vector<std::string>& ids) {
  size_t removed = 0;
  const fs::path folder = inbox(data_dir);
  for (const std::string& id : ids) {
    if (!is_entry_id(id)) continue;
    std::error_code ec;
    // A missing file is no error and is not counted, so the same id twice counts once. A real
    // error stops here, with the earlier removals done.
    if (fs::remove(folder / (id + std::string(kEntrySuffix)), ec)) ++removed;
    if (ec) return fail(ec.message());
  }
  return removed;
}

void register_mobile_inbox_commands(CommandTable& table) {
  table.add("get_pending_mobile_items", CommandMode::SyncOffMain, "{} -> object[]",
            [](CommandCall& c) -> CommandReply {
              Json out = Json::array();
              for (Json& item : pending_mobile_items(c.app.data_dir)) out.push_back(std::move(item));
              return out;
            },
            kInboxLane);
  table.add("mark_mobile_items_filed", CommandMode::SyncOffMain, "{ids: string[]} -> integer",
            [](CommandCall& c) -> CommandReply {
              QY_TRY(ids, c.args.required_as<std::vector<std::string>>("ids", json::to_string_list));
              QY_TRY(removed, mark_mobile_items_filed(c.app.data_dir, ids));
              return Json(removed);
            },
            kInboxLane);
}

}  // namespace quillory::intake
