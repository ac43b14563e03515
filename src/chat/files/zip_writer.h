#pragma once
// A small ZIP writer for the office packages: raw DEFLATE at level 6 through zlib, each entry
// compressed whole before it is written (sizes and CRC in its local header, no data
// descriptor), Unix 0644 regular-file attributes, no ZIP64. Writes to a descriptor it does not
// own.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/result.h"

namespace quillory::chat_files {

// The ZIP form of a date and time (MS-DOS, two-second steps, from 1980).
struct ZipTime {
  uint16_t time = 0;
  uint16_t date = 0;
};
ZipTime zip_time_from_unix_ns(int64_t unix_ns);

// Raw DEFLATE (32 KiB window) of `data` at `level`.
Result<std::string> deflate_raw(std::string_view data, int level);

class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starting an entry fails for a repeated name, a part that needs ZIP64 or a header that cannot
  // be written (StartFailed, with the writer's description); writing its data fails with the
  // system's text (WriteFailed).
  enum class EntryFailure { StartFailed, WriteFailed };
  struct EntryError {
    EntryFailure kind;
    Error error;
  };
  std::expected<void, EntryError> add(std::string_view name, std::string_view data, ZipTime when);

  // Writes the central directory; nothing can be added after it.
  Status finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
    ZipTime when;
  };
  Status write(std::string_view bytes);

  int fd_ = -1;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> names_;
};

}  // namespace quillory::chat_files
