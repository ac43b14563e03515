#pragma once
// Search tags read from a vision model's answer: a JSON object, possibly fenced or wrapped in
// prose, or plain keywords. Never fails; the caller judges the record by its `query`.
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace quillory::intake {

inline constexpr size_t kMaxSearchTags = 8;
inline constexpr size_t kSearchTagChars = 24;
inline constexpr size_t kSearchQueryChars = 96;

struct VisionSearchTags {
  std::string subject;
  std::string style;
  std::vector<std::string> tags;
  std::string query;
};

Json to_json(const VisionSearchTags& tags);

// Trimmed, quote and bracket marks stripped from both ends, separators and runs of white space
// made one blank, cut to 24 characters.
std::string normalize_search_tag(std::string_view text);
// Appends the normalised text unless it is empty, a repeat, or the list is full.
void push_search_tag(std::vector<std::string>& tags, std::string_view text);
// A text is pushed; arrays are walked (nested ones flattened); anything else adds nothing.
void add_search_tag_value(std::vector<std::string>& tags, const Json& value);

VisionSearchTags parse_ai_tags_json(std::string_view answer);

}  // namespace quillory::intake
