#pragma once
// Ordering of application versions: the release numbers are the runs of ASCII digits, so
// decoration such as a leading "v" or a date form does not matter; a pre-release ("-beta.1")
// orders below its release, and build metadata ("+build.7") is ignored, as semantic versions do.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillory::updater {

// One dot-separated pre-release identifier: numeric ones compare as numbers and order below
// alphanumeric ones, which compare by their bytes.
struct PreReleaseId {
  bool numeric = false;
  uint64_t number = 0;
  std::string text;
};

struct ParsedVersion {
  std::vector<uint64_t> release;          // never empty
  std::vector<PreReleaseId> pre_release;  // empty for a release
};

// Reads one digit run of `version` (the whole text as given, for the error).
Result<uint64_t> parse_version_number_part(std::string_view version, std::string_view piece);

// Errors: "版本号比较失败：无法从版本号 {} 提取数字段" when the release part has no digits,
// "版本号比较失败：无法解析版本号 {} 中的 {}: {}" for a number above 64 bits.
Result<ParsedVersion> parse_version_numbers(std::string_view version);

// Left against right; the left text's error wins when both are malformed.
Result<std::strong_ordering> compare_app_versions(std::string_view left, std::string_view right);

}  // namespace quillory::updater
