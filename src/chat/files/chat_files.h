#pragma once
// Chat files: the documents the chat's create-file tool writes under
// <data>/generated/chat/<conversation>/, and the copy of one of them to a place the user picked.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/files/pdf_writer.h"
#include "chat/files/xlsx_writer.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::chat_files {

enum class ChatFileFormat { Text, Markdown, Csv, Json, Docx, Xlsx, Pdf };

std::optional<ChatFileFormat> parse_chat_file_format(std::string_view requested);
const char* chat_file_format_name(ChatFileFormat format);
const char* chat_file_format_mime(ChatFileFormat format);

inline constexpr size_t kMaxContentBytes = 2'000'000;
inline constexpr uint64_t kMaxGeneratedFileBytes = 25'000'000;
inline constexpr size_t kMaxFileNameChars = 96;
inline constexpr size_t kMaxFileNameBytes = 200;
inline constexpr size_t kMaxConversationFolderChars = 80;

std::string sanitize_generated_name(std::string_view text, std::string_view fallback, size_t max_chars);
// The file name shown and stored: cleaned, with the format's extension.
std::string resolve_generated_file_name(std::string_view file_name, ChatFileFormat format);

struct ChatCreateFileRequest {
  std::string conversation_id;
  std::string file_name;
  std::string format;
  std::optional<std::string> content;
  std::optional<std::vector<SpreadsheetSheet>> sheets;
};

// An object with the five keys, or an array of the five values in their order.
Result<ChatCreateFileRequest> decode_create_file_request(const Json& v);

// <data_dir>/generated/chat; "无法确定文件生成目录：…" when the data folder is "." (or empty), the
// application's stand-in when it finds no home folder.
Result<std::filesystem::path> chat_generated_files_dir(const std::filesystem::path& data_dir);

struct ChatFileEnvironment {
  std::filesystem::path data_dir;
  WallClock clock = system_wall_clock();
  std::function<uint32_t()> random = nullptr;  // nullptr: the system's random source
  std::vector<std::filesystem::path> pdf_fonts = pdf_font_candidates();
};

// Writes the document and answers {files: [ChatGeneratedFile]}.
Result<Json> write_chat_file(const ChatCreateFileRequest& request, const ChatFileEnvironment& env);

// Copies a generated file to `destination`: the source is opened once (without following a final
// link) and must be a regular file inside the generated-files folder; the copy goes to a sibling
// of the destination that then replaces it, so a link there is replaced rather than written
// through, and a destination that is no regular file is left alone. `after_check` runs between
// the check and the copy (tests).
Result<std::string> copy_generated_file(const std::filesystem::path& data_dir, const std::string& source,
                                        const std::string& destination,
                                        const std::function<void()>& after_check = nullptr);

}  // namespace quillory::chat_files
