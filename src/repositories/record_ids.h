#pragma once
// Identifier helpers shared by every store. Ids built from stable_hash_hex are stored in the
// database, so its output must never change.
#include <string>
#include <string_view>

namespace quillory {

// SipHash-1-3 with zero keys over the UTF-8 bytes followed by 0xFF, as 16 lower-case hex
// digits. "abc" -> "ef09e0f4895a251d", "" -> "30406ea523c53def".
std::string stable_hash_hex(std::string_view text);

// "<prefix>-<now ms>-<stable_hash_hex(prefix:ms:seed)>". Ids made in the same millisecond
// differ: from the second one on, a per-millisecond sequence number is mixed into the hashed
// seed (the id's form is unchanged).
std::string make_record_id(std::string_view prefix, std::string_view seed);

}  // namespace quillory
