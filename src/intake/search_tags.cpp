/*
 * Turns free text from a vision model into a bounded list of search tags and one query line.
 * parse_ai_tags_json() looks for an object in the text, collects tags from its fields through
 * push_search_tag(), and cleans the query. When one of the two comes out empty, it is derived from
 * the other. The helpers walk text by code point, so trimming and splitting never cut through a
 * valid UTF-8 character. No state is kept between calls.
 */
#include "intake/search_tags.h"

#include <optional>

#include "support/text.h"

namespace quillory::intake {
namespace {

// Calls f(code point, byte offset, byte length) for each scalar; invalid bytes come as U+FFFD.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(s, i, cp);
    // 0 marks a byte that cannot be decoded; stepping over that one byte keeps the loop moving.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    f(cp, i, n);
    i += n;
  }
}

std::string trim_ws(std::string_view s) {
  // With these start values an all-blank text ends with begin >= end and gives an empty string.
  // For " ab " begin becomes 1 and end 3.
  size_t begin = s.size(), end = 0;
  for_each_char(s, [&](char32_t c, size_t at, size_t n) {
    if (is_unicode_space(c)) return;
    if (begin == s.size()) begin = at;
    end = at + n;
  });
  return begin >= end ? std::string() : std::string(s.substr(begin, end - begin));
}

std::string trim_start_ws(std::string_view s) {
  size_t begin = s.size();
  for_each_char(s, [&](char32_t c, size_t at, size_t) {
    if (begin == s.size() && !is_unicode_space(c)) begin = at;
  });
  // For an all-blank text begin is still s.size(), where substr gives an empty view and does not
  // throw.
  return std::string(s.substr(begin));
}

// Pieces between runs of white space and of the extra separators.
std::vector<std::string> split_pieces(std::string_view s, std::u32string_view extra = {}) {
  std::vector<std::string> pieces;
  std::string current;
  for_each_char(s, [&](char32_t c, size_t at, size_t n) {
    if (is_unicode_space(c) || extra.find(c) != std::u32string_view::npos) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else {
      current.append(s.substr(at, n));
    }
  });
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// Every occurrence of `mark` removed from both ends.
std::string strip_mark(std::string text, std::string_view mark) {
  while (text.starts_with(mark)) text.erase(0, mark.size());
  while (text.ends_with(mark)) text.erase(text.size() - mark.size());
  // Both loops end because each round shortens the text, which needs a mark that is not empty.
  return text;
}

std::string replace_chars(std::string_view s, std::u32string_view chars) {
  std::string out;
  for_each_char(s, [&](char32_t c, size_t at, size_t n) {
    if (chars.find(c) != std::u32string_view::npos) {
      out += ' ';
    } else {
      out.append(s.substr(at, n));
    }
  });
  return out;
}

std::string string_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return trim_ws(it->get_ref<const std::string&>());
}

bool braced(std::string_view s) { return !s.empty() && s.front() == '{' && s.back() == '}'; }

// Goes from strict to loose: the whole text, the inside of the first code fence, then the span
// from the first "{" to the last "}". Thus `Sure: {"a":1} ok` gives `{"a":1}`. Nothing is parsed
// here, so a candidate can still turn out not to be JSON.
std::optional<std::string> find_candidate(const std::string& t) {
  if (braced(t)) return t;
  constexpr std::string_view fence = "```";
  if (size_t open = t.find(fence); open != std::string::npos) {
    std::string_view rest = std::string_view(t).substr(open + fence.size());
    if (rest.starts_with("json")) rest.remove_prefix(4);
    std::string body = trim_start_ws(rest);
    if (size_t close = body.find(fence); close != std::string::npos) {
      std::string inner = trim_ws(std::string_view(body).substr(0, close));
      if (braced(inner)) return inner;
    }
  }
  size_t first = t.find('{');
  size_t last = t.rfind('}');
  if (first != std::string::npos && last != std::string::npos && first < last) {
    return t.substr(first, last - first + 1);
  }
  return std::nullopt;
}

std::string build_query(std::string candidate) {
  for (std::string_view mark : {"`", "\"", "'", "\u201C", "\u201D"}) candidate = strip_mark(std::move(candidate), mark);
  candidate = replace_chars(candidate, U"\r\n\t");
  std::string text = trim_start_ws(candidate);
  // Each label is tried once, in this order, so "关键词：搜索词：猫" loses both and leaves 猫.
  for (std::string_view label :
       {"关键词：", "搜索词：", "检索词：", "关键词:", "搜索词:", "检索词:"}) {
    text = trim_start_ws(text);
    if (text.starts_with(label)) text = trim_ws(std::string_view(text).substr(label.size()));
  }
  // White space is collapsed before the cut, so runs of blanks do not use up the 96 characters;
  // the last trim drops a blank left at the cut.
  return trim_ws(utf8_prefix(join(split_pieces(text)), kSearchQueryChars));
}

}  // namespace

Json to_json(const VisionSearchTags& tags) {
  Json out = Json::object();
  out["subject"] = tags.subject;
  out["style"] = tags.style;
  out["tags"] = tags.tags;
  out["query"] = tags.query;
  return out;
}

std::string normalize_search_tag(std::string_view text) {
  std::string out = trim_ws(text);
  for (std::string_view mark : {"`", "\"", "'", "\u201C", "\u201D", "「", "」", "《", "》"}) {
    out = strip_mark(std::move(out), mark);
  }
  // Separators become blanks and do not split the text: "wood, stone" stays one tag, "wood stone".
  out = replace_chars(out, U"\t\r\n,、，");
  return trim_ws(utf8_prefix(join(split_pieces(out)), kSearchTagChars));
}

void push_search_tag(std::vector<std::string>& tags, std::string_view text) {
  std::string tag = normalize_search_tag(text);
  if (tag.empty() || tags.size() >= kMaxSearchTags) return;
  for (const auto& existing : tags) {
    // The comparison is exact and follows normalising: a quoted "wood" repeats wood, while Wood is
    // a tag of its own.
    if (existing == tag) return;
  }
  tags.push_back(std::move(tag));
}

void add_search_tag_value(std::vector<std::string>& tags, const Json& value) {
  if (value.is_string()) {
    push_search_tag(tags, value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (const Json& element : value) add_search_tag_value(tags, element);
  }
}

VisionSearchTags parse_ai_tags_json(std::string_view answer) {
  const std::string t = trim_ws(answer);
  VisionSearchTags out;
  std::string query_field;
  if (auto candidate = find_candidate(t)) {
    auto doc = parse_json(*candidate);
    if (doc && doc->is_object()) {
      out.subject = string_field(*doc, "subject");
      out.style = string_field(*doc, "style");
      // Subject and style go first because the list stops at 8: with both of them and six other
      // distinct tags, nothing from the later keys gets in.
      push_search_tag(out.tags, out.subject);
      push_search_tag(out.tags, out.style);
      for (const char* key :
           {"tags", "keywords", "materials", "material", "colors", "color", "composition", "elements"}) {
        if (auto it = doc->find(key); it != doc->end()) add_search_tag_value(out.tags, *it);
      }
      query_field = string_field(*doc, "query");
    }
  }
  // Without a parsed object the whole answer serves as the query text.
  out.query = build_query(query_field.empty() ? t : query_field);
  // A plain answer such as "木桌, 北欧" has given no tags so far; its query is split at blanks and
  // commas into 木桌 and 北欧.
  if (out.tags.empty()) {
    for (const auto& piece : split_pieces(out.query, U",、，")) push_search_tag(out.tags, piece);
  }
  // A query field holding just a label or quote marks comes out empty, and the joined tags take
  // its place.
  if (out.query.empty() && !out.tags.empty()) out.query = join(out.tags);
  return out;
}

}  // namespace quillory::intake
