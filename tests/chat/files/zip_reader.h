#pragma once
// Reads back a ZIP package for the tests: the entries in central-directory order, each checked
// against its local header and inflated.
#include <cstdint>
#include <string>
#include <vector>

namespace quillory::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  uint16_t version_made_by = 0;
  uint32_t external_attributes = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
};

// Throws std::runtime_error on any inconsistency (sizes, CRC, signatures).
std::vector<ZipEntry> read_zip(const std::string& bytes);

}  // namespace quillory::testing
