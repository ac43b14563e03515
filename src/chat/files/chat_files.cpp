/*
 * Creates the documents a chat asks for and later copies them to a place the user picks. A request
 * is decoded from JSON, its format and names are reduced to known and harmless forms, and the
 * document is written under a time-stamped name in a folder per conversation. A size check on the
 * finished file decides whether it is kept. Copying starts from the same root folder and refuses
 * sources that do not resolve to a regular file inside it.
 */
#include "chat/files/chat_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>

#include "chat/files/document_file.h"
#include "chat/files/docx_writer.h"
#include "chat/files/json_text.h"
#include "media/file_copy.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory::chat_files {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUnsupportedFormatText = "暂不支持该文件格式，可使用 TXT、Markdown、CSV、JSON、DOCX、XLSX 或 PDF";
constexpr const char* kFallbackStem = "AI生成文件";
constexpr const char* kOnlyGeneratedText = "只能另存由 AI Chat 生成的文件";

// The name doubles as file extension and as the format reported in the reply; accepted lists the
// spellings a request may use, with nullptr in an unused slot.
struct FormatRow {
  ChatFileFormat format;
  const char* name;
  const char* mime;
  const char* accepted[2];
};

constexpr FormatRow kFormats[] = {
    {ChatFileFormat::Text, "txt", "text/plain", {"txt", "text"}},
    {ChatFileFormat::Markdown, "md", "text/markdown", {"md", "markdown"}},
    {ChatFileFormat::Csv, "csv", "text/csv", {"csv", nullptr}},
    {ChatFileFormat::Json, "json", "application/json", {"json", nullptr}},
    {ChatFileFormat::Docx, "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     {"docx", "word"}},
    {ChatFileFormat::Xlsx, "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     {"xlsx", "excel"}},
    {ChatFileFormat::Pdf, "pdf", "application/pdf", {"pdf", nullptr}},
};

// The result refers to the static table, so the name and MIME pointers taken from it stay valid
// for the life of the program.
const FormatRow& row_of(ChatFileFormat f) {
  for (const auto& r : kFormats)
    if (r.format == f) return r;
  return kFormats[0];
}

// The last component of a "/"-separated path when it is an ordinary name; "." steps and
// repeated or trailing slashes are no components.
std::optional<std::string_view> last_name(std::string_view text) {
  std::optional<std::string_view> last;
  size_t start = 0;
  bool only_dots = true;
  // The bound includes text.size() so that the part after the last slash is visited too; the step
  // past it then ends the loop. "a/./b/" yields "b", because the empty part at the end does not
  // count.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      only_dots = false;
    }
    start = end + 1;
  }
  // A path ending in ".." names no file of its own, so "a/.." has no last name even though "a"
  // came before.
  if (only_dots || !last || *last == "..") return std::nullopt;
  return last;
}

// These are the C0 controls, DEL and the C1 controls. They are dropped without a substitute.
bool is_dropped_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// These are the characters Windows refuses in file names. Both slashes are among them, so a
// cleaned name cannot add a path step.
bool is_replaced(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|': return true;
    default: return false;
  }
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

uint32_t system_random() {
  // Each thread has its own engine, seeded once, so concurrent requests need no lock.
  static thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

// Head and body are written one after the other, so a prefix such as a byte order mark needs no
// joined copy of the content. The frame is the text put before whichever error occurs.
Status write_bytes(const fs::path& path, std::string_view head, std::string_view body, std::string_view frame) {
  return write_document_file(path, {frame, frame}, [&](int fd) -> Status {
    int err = write_all_errno(fd, head);
    if (err == 0) err = write_all_errno(fd, body);
    if (err != 0) return fail(io_error(err, frame));
    return {};
  });
}

Status write_document(const ChatCreateFileRequest& request, ChatFileFormat format, const fs::path& target,
                      const ChatFileEnvironment& env) {
  // Absent content is treated as empty text.
  const std::string_view content = request.content ? std::string_view(*request.content) : std::string_view();
  switch (format) {
    case ChatFileFormat::Text:
    case ChatFileFormat::Markdown: return write_bytes(target, "", content, "写入文本文件失败：");
    // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs such as Excel
    // recognise the encoding.
    case ChatFileFormat::Csv: return write_bytes(target, "\xEF\xBB\xBF", content, "写入 CSV 文件失败：");
    case ChatFileFormat::Json: {
      // The content is parsed and printed again, so malformed JSON is refused before the target is
      // created and the stored file is in pretty form.
      auto value = parse_sorted_json(content);
      if (!value) return fail(Error::invalid_arguments("JSON 内容格式无效：" + value.error().text()));
      auto text = pretty_json_text(*value);
      if (!text) return fail(std::move(text).error().with_prefix("整理 JSON 内容失败："));
      return write_bytes(target, "", *text, "写入 JSON 文件失败：");
    }
    case ChatFileFormat::Docx: return write_docx_file(target, request.file_name, content, env.clock);
    case ChatFileFormat::Xlsx:
      // Absent sheets become an empty list; the content string is not used for this format.
      return write_xlsx_file(target, request.sheets ? *request.sheets : std::vector<SpreadsheetSheet>{}, env.clock);
    case ChatFileFormat::Pdf:
      return write_chat_pdf(target, request.file_name, content, PdfOptions{env.pdf_fonts, env.clock});
  }
  return fail(kUnsupportedFormatText);
}

// A sheet may come as an object or as a two-element array in field order: {"name": "S", "rows":
// [[1]]} and ["S", [[1]]] decode alike.
Result<SpreadsheetSheet> decode_sheet(const Json& v) {
  const Json* name = nullptr;
  const Json* rows = nullptr;
  if (v.is_object()) {
    name = json::find(v, "name");
    rows = json::find(v, "rows");
    if (!name) return fail("missing field `name`");
    if (!rows) return fail("missing field `rows`");
  } else if (v.is_array()) {
    if (v.size() < 2) return fail(fmt::format("invalid length {}, expected struct ChatSpreadsheetSheet with 2 elements", v.size()));
    if (v.size() > 2) return fail(fmt::format("invalid length {}, expected 2 elements in sequence", v.size()));
    name = &v[0];
    rows = &v[1];
  } else {
    return fail(json::invalid_type(v, "struct ChatSpreadsheetSheet"));
  }
  QY_TRY(text, json::to_string(*name));
  if (!rows->is_array()) return fail(json::invalid_type(*rows, "a sequence"));
  // Every row must be an array, while the cells inside are left unchecked for the writer.
  for (const Json& row : *rows)
    if (!row.is_array()) return fail(json::invalid_type(row, "a sequence"));
  return SpreadsheetSheet{std::move(text), *rows};
}

Result<std::optional<std::vector<SpreadsheetSheet>>> decode_sheets(const Json* v) {
  // Absent and null both mean no sheets given; an empty array is kept apart as a present but empty
  // list.
  if (!v || v->is_null()) return std::optional<std::vector<SpreadsheetSheet>>{};
  if (!v->is_array()) return fail(json::invalid_type(*v, "a sequence"));
  std::vector<SpreadsheetSheet> out;
  for (const Json& s : *v) {
    // One bad sheet fails the whole request, so no document is made from the remaining ones.
    QY_TRY(sheet, decode_sheet(s));
    out.push_back(std::move(sheet));
  }
  return std::optional<std::vector<SpreadsheetSheet>>(std::move(out));
}

Result<std::optional<std::string>> decode_content(const Json* v) {
  // As with sheets, null counts as absent, while an empty string counts as given.
  if (!v || v->is_null()) return std::optional<std::string>{};
  QY_TRY(s, json::to_string(*v));
  return std::optional<std::string>(std::move(s));
}

// The part of `path` below `root`, both canonical: component by component.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    // Comparing whole components keeps "/data/chat-old" out of "/data/chat", which a plain text
    // prefix test would let in. The root itself counts as inside.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<ChatFileFormat> parse_chat_file_format(std::string_view requested) {
  // Space goes first, then leading dots, then case, so " .DOCX " becomes "docx" and matches, as
  // "word" does through its own spelling.
  std::string_view t = trim_unicode(requested);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  const std::string key = to_lower_ascii(t);
  for (const auto& r : kFormats)
    for (const char* a : r.accepted)
      if (a && key == a) return r.format;
  return std::nullopt;
}

const char* chat_file_format_name(ChatFileFormat format) { return row_of(format).name; }
const char* chat_file_format_mime(ChatFileFormat format) { return row_of(format).mime; }

std::string sanitize_generated_name(std::string_view text, std::string_view fallback, size_t max_chars) {
  // Without a usable last name the whole text is cleaned instead: "a/.." becomes "a_.." by
  // replacement and "a_" once the dots are trimmed.
  const std::string_view source = last_name(text).value_or(text);
  std::string kept;
  size_t count = 0;
  // The limit counts characters kept, not bytes, and dropped controls do not use it up.
  for (size_t i = 0; i < source.size() && count < max_chars;) {
    char32_t cp = 0;
    size_t n = decode_utf8(source, i, cp);
    // A byte that is not valid UTF-8 is replaced by U+FFFD and skipped alone, so decoding resumes
    // at the next byte and the loop always advances.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (is_dropped_control(cp)) continue;
    append_utf8(kept, is_replaced(cp) ? U'_' : cp);
    ++count;
  }
  // Removing dots can expose new space, hence the second trim: " .. name . " becomes ".. name .",
  // then " name ", then "name". A name of dots alone ends up empty and takes the fallback.
  const std::string_view cleaned = trim_unicode(trim_dots(trim_unicode(kept)));
  if (cleaned.empty()) return std::string(fallback);
  return std::string(cleaned);
}

std::string resolve_generated_file_name(std::string_view file_name, ChatFileFormat format) {
  const std::string ext = chat_file_format_name(format);
  const std::string name = sanitize_generated_name(file_name, fmt::format("AI生成文件.{}", ext), kMaxFileNameChars);
  const size_t dot = name.rfind('.');
  // A dot at the very start does not begin an extension, since the stem before it would be empty.
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string given = has_ext ? to_lower_ascii(std::string_view(name).substr(dot + 1)) : std::string();
  // Only a document extension of the format table is replaced (notes.markdown -> notes.md);
  // any other stays part of the name (archive.tar -> archive.tar.txt).
  std::string stem = has_ext && parse_chat_file_format(given) ? name.substr(0, dot) : name;
  // An extension that already fits keeps its letter case, so "report.MD" stays as it is for
  // Markdown. Otherwise "report.docx" requested as PDF becomes "report.pdf". The suffix is a dot
  // and a format name, at most 5 bytes.
  const std::string suffix = has_ext && given == ext ? name.substr(dot) : "." + ext;
  // The limit of a stored name is in bytes: 96 wide characters and the time prefix would pass
  // the file system's 255.
  stem = utf8_prefix_bytes(stem, kMaxFileNameBytes - suffix.size());
  // The cut above may leave nothing but white space, and the stored name must still have a visible
  // stem.
  if (trim_unicode(stem).empty()) stem = kFallbackStem;
  return stem + suffix;
}

// The request is accepted as an object or as an array in field order. The format is taken as plain
// text here; write_chat_file decides whether it is supported.
Result<ChatCreateFileRequest> decode_create_file_request(const Json& v) {
  ChatCreateFileRequest r;
  if (v.is_object()) {
    QY_TRY(conversation_id, json::field<std::string>(v, "conversationId", json::to_string));
    QY_TRY(file_name, json::field<std::string>(v, "fileName", json::to_string));
    QY_TRY(format, json::field<std::string>(v, "format", json::to_string));
    QY_TRY(content, decode_content(json::find(v, "content")));
    QY_TRY(sheets, decode_sheets(json::find(v, "sheets")));
    r.conversation_id = std::move(conversation_id);
    r.file_name = std::move(file_name);
    r.format = std::move(format);
    r.content = std::move(content);
    r.sheets = std::move(sheets);
    return r;
  }
  if (v.is_array()) {
    // The last two fields are optional, so three to five elements are valid and a missing tail
    // reads as absent.
    if (v.size() < 3)
      return fail(fmt::format("invalid length {}, expected struct ChatCreateFileRequest with 5 elements", v.size()));
    if (v.size() > 5) return fail(fmt::format("invalid length {}, expected 5 elements in sequence", v.size()));
    QY_TRY(conversation_id, json::to_string(v[0]));
    QY_TRY(file_name, json::to_string(v[1]));
    QY_TRY(format, json::to_string(v[2]));
    QY_TRY(content, decode_content(v.size() > 3 ? &v[3] : nullptr));
    QY_TRY(sheets, decode_sheets(v.size() > 4 ? &v[4] : nullptr));
    r.conversation_id = std::move(conversation_id);
    r.file_name = std::move(file_name);
    r.format = std::move(format);
    r.content = std::move(content);
    r.sheets = std::move(sheets);
    return r;
  }
  return fail(json::invalid_type(v, "struct ChatCreateFileRequest"));
}

Result<fs::path> chat_generated_files_dir(const fs::path& data_dir) {
  // "." is what the application has for a data folder when it finds no home folder.
  if (data_dir.empty() || data_dir == ".")
    return fail(Error::not_found("无法确定文件生成目录：the application data folder is unknown (no home folder)"));
  // The writer and the copier both take their root from here, so a change of this path moves what
  // is written and what may be copied together.
  return data_dir / "generated" / "chat";
}

Result<Json> write_chat_file(const ChatCreateFileRequest& request, const ChatFileEnvironment& env) {
  const auto format = parse_chat_file_format(request.format);
  if (!format) return fail(Error::unsupported(kUnsupportedFormatText));
  const std::string name = resolve_generated_file_name(request.file_name, *format);
  // The conversation id becomes a single folder name, so slashes in it cannot lead out of the
  // root.
  const std::string folder_name = sanitize_generated_name(request.conversation_id, "conversation", kMaxConversationFolderChars);
  QY_TRY(root, chat_generated_files_dir(env.data_dir));
  const fs::path folder = root / folder_name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::io(ec.value(), "创建文件目录失败：" + os_error_text(ec.value())));

  // The clock counts nanoseconds, and the division gives milliseconds. With 1700000000123 ms and
  // random 255 the stamp is "1700000000123-ff", the file "1700000000123-ff-notes.md" and the id
  // "file-1700000000123-ff". The random part separates files made in the same millisecond.
  const int64_t ms = env.clock() / 1'000'000;
  const uint32_t random = env.random ? env.random() : system_random();
  const std::string stamp = fmt::format("{}-{:x}", ms, random);
  const fs::path target = folder / (stamp + "-" + name);

  // The lambda gathers every failure of the writing step into one status, so a single unlink below
  // removes a partial file. If the content was refused before writing, there is nothing to remove
  // and the unlink has no effect.
  auto written = [&]() -> Status {
    if (request.content && request.content->size() > kMaxContentBytes)
      return fail(Error::invalid_arguments("文件内容不能超过 2 MB"));
    return write_document(request, *format, target, env);
  }();
  if (!written) {
    ::unlink(target.c_str());
    return fail(std::move(written).error());
  }

  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    // errno is saved first, because building the message may change it.
    const int err = errno;
    return fail(Error::io(err, "读取生成文件信息失败：" + os_error_text(err)));
  }
  // The content limit does not cover sheets, and the size of a built document is known only after
  // writing, so the finished file is measured and removed if too large.
  if (static_cast<uint64_t>(st.st_size) > kMaxGeneratedFileBytes) {
    ::unlink(target.c_str());
    return fail(Error::invalid_arguments("生成文件不能超过 25 MB"));
  }
  Json file = Json::object();
  file["id"] = "file-" + stamp;
  file["name"] = name;
  // The data folder's path may hold bytes that are not UTF-8, which a JSON string cannot carry.
  file["path"] = sanitize_utf8(target.string());
  file["format"] = chat_file_format_name(*format);
  file["mimeType"] = chat_file_format_mime(*format);
  file["size"] = static_cast<uint64_t>(st.st_size);
  Json out = Json::object();
  out["files"] = Json::array({std::move(file)});
  return out;
}

Result<std::string> copy_generated_file(const fs::path& data_dir, const std::string& source,
                                        const std::string& destination, const std::function<void()>& after_check) {
  QY_TRY(root_dir, chat_generated_files_dir(data_dir));
  std::error_code ec;
  // canonical needs an existing folder. Creating it lets a copy attempted before the first
  // generated file fail on its source and not on the root.
  fs::create_directories(root_dir, ec);
  if (ec) return fail(Error::io(ec.value(), "读取文件生成目录失败：" + os_error_text(ec.value())));
  // The root is resolved like the source, so a data folder reached through a symbolic link still
  // compares equal component by component.
  const fs::path root = fs::canonical(root_dir, ec);
  if (ec) return fail(Error::io(ec.value(), "读取文件生成目录失败：" + os_error_text(ec.value())));

  char resolved[PATH_MAX];
  if (!::realpath(source.c_str(), resolved)) {
    const int err = errno;
    return fail(Error::io(err, "生成文件不存在：" + os_error_text(err)));
  }
  // Opened once: a link put in its place after the resolution is refused, and what is copied is
  // the file checked here, whatever the path names later.
  const int fd = ::open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW reports a link as ELOOP. The resolved path had none, so one found now was put
    // there since, and the source is refused as not generated.
    if (err == ELOOP) return fail(Error::invalid_arguments(kOnlyGeneratedText));
    return fail(Error::io(err, "生成文件不存在：" + os_error_text(err)));
  }
  // Closes the descriptor on each return from here on. It must live until the copy is done, since
  // the copy reads from this descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Folders, pipes and devices are refused. O_NONBLOCK above keeps the open from waiting on a pipe
  // without a writer, so this check is reached.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(Error::invalid_arguments(kOnlyGeneratedText));
  // Where the opened file really is, not where the path pointed a moment ago.
  std::error_code link_ec;
  const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), link_ec);
  if (!inside(link_ec ? fs::path(resolved) : opened, root)) return fail(Error::invalid_arguments(kOnlyGeneratedText));

  std::string_view dest = destination;
  while (dest.size() > 1 && dest.back() == '/') dest.remove_suffix(1);
  // Trailing slashes are gone by now, so "///" has shrunk to "/" and is refused along with an
  // empty destination.
  if (dest.empty() || dest == "/") return fail(Error::invalid_arguments("另存位置无效"));
  const size_t slash = dest.rfind('/');
  // "/home/u/a.txt" gives "/home/u" and "/a.txt" gives "/". A bare "a.txt" gives an empty parent
  // and is refused below, so nothing lands in the working directory by accident.
  const std::string parent = slash == std::string_view::npos ? "" : slash == 0 ? "/" : std::string(dest.substr(0, slash));
  struct stat parent_st {};
  if (parent.empty() || ::stat(parent.c_str(), &parent_st) != 0 || !S_ISDIR(parent_st.st_mode))
    return fail(Error::not_found("另存文件夹不存在"));

  // The optional hook runs between the checks and the copy, at the point where a change to the
  // paths no longer affects which file is read.
  if (after_check) after_check();
  // The copy reads the descriptor checked above and not the source path. An existing destination
  // file is replaced.
  if (auto copied = media::copy_open_file_via_sibling(fd, fs::path(destination), media::Replace::Yes); !copied)
    return fail(std::move(copied).error().with_prefix("另存文件失败："));
  return destination;
}

}  // namespace quillory::chat_files
