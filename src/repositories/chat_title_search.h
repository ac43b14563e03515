#pragma once
// The chat titles' search aid: a trigram index of `chat_conversations.title` kept by triggers, so
// a title search reads the few candidate rows instead of every title. The index only narrows:
// the store still applies its LIKE to the candidates, so results are those of the plain scan.
#include <optional>
#include <string>
#include <string_view>

#include "repositories/library_connection.h"
#include "support/result.h"

namespace quillory {

inline constexpr const char* kChatTitleSearchTable = "chat_title_search";

// Makes the index with its triggers and first contents in one write transaction when it is
// missing (older libraries gain it on open). A SQLite without the trigram tokenizer leaves it
// out, and searches scan the titles. Repeatable.
Status apply_chat_title_search(LibraryConnection& conn);

// Whether the index is there to use.
Result<bool> chat_title_search_ready(LibraryConnection& conn);

// The index's query for titles holding `text`; none when the text has fewer than three
// characters, which a trigram cannot narrow.
std::optional<std::string> chat_title_match_query(std::string_view text);

}  // namespace quillory
