#pragma once
// The phone's items that were answered as received but are not yet in the library. Each is
// written (flushed, on the data folder's disk) before the phone hears "received"; the page files
// it into the library and then says so, and whatever a kill or a reload left behind is filed at
// the page's next load.
#include <filesystem>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillory {
class CommandTable;
}

namespace quillory::intake {

inline constexpr const char* kMobileInboxFolder = "mobile_inbox";

// Gives the item an "id" (a random UUID, also the library item's id) and a "createdAt" (now, ms)
// unless it has them, and writes it to the inbox. The error when it cannot be written.
Status journal_mobile_item(const std::filesystem::path& data_dir, Json& payload);

// The items not yet filed, oldest first. Entries that cannot be read are passed over.
std::vector<Json> pending_mobile_items(const std::filesystem::path& data_dir);

// Removes the named items from the inbox; gives how many were there. Ids that do not name an
// entry (not a UUID) are ignored.
Result<size_t> mark_mobile_items_filed(const std::filesystem::path& data_dir,
                                       const std::vector<std::string>& ids);

// `get_pending_mobile_items` and `mark_mobile_items_filed`.
void register_mobile_inbox_commands(CommandTable& table);

}  // namespace quillory::intake
