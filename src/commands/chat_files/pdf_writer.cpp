/*
 * Turns chat text into a PDF in memory and then writes it to a file in one go. The content is
 * first laid out as styled, wrapped lines; those lines decide which font is acceptable, are split
 * into pages by height and are drawn with cairo. The file is opened only after the drawing has
 * succeeded, so a missing font or a cairo error leaves an existing file at the path as it was.
 */
#include "commands/chat_files/pdf_writer.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "support/files.h"
#include "support/log.h"
#include "support/text.h"

namespace quillory::chat_files {
namespace {

// Size and height are in points. Units is the width budget of one line, where an ASCII character
// costs 1 and any other costs 2: a Heading1 line with 48 units holds 48 letters or 24 Chinese
// characters.
struct LineStyle {
  float size;
  float height;
  size_t units;
};

LineStyle style_of(LineClass kind) {
  switch (kind) {
    case LineClass::Heading1: return {22, 30, 48};
    case LineClass::Heading2: return {17, 24, 62};
    case LineClass::Heading3: return {14, 20, 74};
    case LineClass::Bullet: return {11, 17, 84};
    default: return {11, 17, 88};
  }
}

std::string_view trim_end_unicode(std::string_view s) {
  // Only the end is trimmed, so indentation survives. The trimmed view points into s, which makes
  // the subtraction valid: for "  a " the offset is 2 and the length 1, so the first 3 bytes stay.
  const std::string_view t = trim_unicode(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// A font face parsed from bytes the face keeps: freed with the cairo face that holds it, which
// cairo may keep in its caches after the document is done.
struct FontData {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::string bytes;
  // The face goes before the library that made it, and bytes is freed last, because members are
  // destroyed after this body has run.
  ~FontData() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

std::unique_ptr<FontData> load_font(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto bytes = read_file(path);
  if (!bytes) {
    log_info("chat-pdf", "font {} could not be read: {}", path.string(), bytes.error());
    return nullptr;
  }
  auto font = std::make_unique<FontData>();
  // FreeType keeps the pointer it is given and does not copy the data, so the bytes must be in
  // their final place before the face is opened and stay unchanged afterwards.
  font->bytes = std::move(*bytes);
  if (FT_Init_FreeType(&font->library) != 0) return nullptr;
  if (FT_New_Memory_Face(font->library, reinterpret_cast<const FT_Byte*>(font->bytes.data()),
                         static_cast<FT_Long>(font->bytes.size()), 0, &font->face) != 0) {
    font->face = nullptr;
    log_info("chat-pdf", "font {} does not parse", path.string());
    return nullptr;
  }
  return font;
}

// Control characters and spaces are left out, so a font is not turned down for lacking a glyph
// that nobody would see. A byte that does not decode is stepped over.
std::set<char32_t> shown_characters(const std::vector<PdfTextLine>& lines) {
  std::set<char32_t> out;
  for (const auto& line : lines) {
    for (size_t i = 0; i < line.text.size();) {
      char32_t cp = 0;
      size_t n = decode_utf8(line.text, i, cp);
      if (n == 0) {
        ++i;
        continue;
      }
      i += n;
      if (cp >= 0x20 && !is_unicode_space(cp)) out.insert(cp);
    }
  }
  return out;
}

// Glyph index 0 is FreeType's answer for an unmapped character. The set is ordered, so the lowest
// missing code point is the one reported.
std::optional<char32_t> first_missing(FT_Face face, const std::set<char32_t>& chars) {
  for (char32_t cp : chars)
    if (FT_Get_Char_Index(face, cp) == 0) return cp;
  return std::nullopt;
}

Result<std::pair<std::filesystem::path, std::unique_ptr<FontData>>> pick_font(
    const std::vector<std::filesystem::path>& candidates, const std::vector<PdfTextLine>& lines) {
  // Text with nothing visible gives an empty set, and then the first candidate that loads wins.
  const std::set<char32_t> chars = shown_characters(lines);
  for (const auto& path : candidates) {
    auto font = load_font(path);
    if (!font) continue;
    if (auto missing = first_missing(font->face, chars)) {
      log_info("chat-pdf", "font {} has no glyph for U+{:04X}", path.string(), static_cast<uint32_t>(*missing));
      continue;
    }
    return std::make_pair(path, std::move(font));
  }
  return fail(Error::not_found(kNoPdfFontText));
}

// Cairo hands over the document in chunks, in order; each one is added to the string passed as the
// closure.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Cairo tells user data apart by the address of the key, not its content, so this needs static
// storage.
const cairo_user_data_key_t kFontDataKey{};

}  // namespace

std::vector<std::filesystem::path> pdf_font_candidates() {
  std::vector<std::filesystem::path> out;
  if (const char* windir = std::getenv("WINDIR")) {
    const std::filesystem::path fonts = std::filesystem::path(windir) / "Fonts";
    for (const char* name : {"msyh.ttc", "simhei.ttf", "simsun.ttc"}) out.push_back(fonts / name);
  }
  out.emplace_back("/System/Library/Fonts/PingFang.ttc");
  out.emplace_back("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  out.emplace_back("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  return out;
}

std::vector<PdfTextLine> layout_pdf_lines(std::string_view content) {
  std::vector<PdfTextLine> out;
  for (std::string_view raw : split_document_lines(content)) {
    const ClassifiedLine c = classify_line(raw);
    const LineStyle style = style_of(c.kind);
    const std::string text = strip_markdown_emphasis(c.text);
    // A blank line keeps its place as an empty entry with its own height, which preserves the gap
    // between paragraphs.
    if (trim_unicode(text).empty()) {
      out.push_back({"", style.size, style.height});
      continue;
    }
    std::string piece;
    size_t units = 0;
    auto emit = [&] { out.push_back({std::string(trim_end_unicode(piece)), style.size, style.height}); };
    for (size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      size_t n = decode_utf8(text, i, cp);
      // A byte that does not decode is taken alone and costs 2 units, so the loop still advances.
      if (n == 0) n = 1, cp = 0xFFFD;
      const size_t w = cp < 0x80 ? 1 : 2;
      // Wraps before the character that would pass the budget. A body line of 50 Chinese
      // characters needs 100 units against 88: the first 44 fill one line and the other 6 go on
      // the next. Breaks may fall inside a word.
      if (!piece.empty() && units + w > style.units) {
        emit();
        piece.clear();
        units = 0;
      }
      piece.append(text, i, n);
      units += w;
      i += n;
    }
    emit();
  }
  // Content without lines still gives one body-sized line, so there is something to lay on the
  // first page.
  if (out.empty()) out.push_back({"", 11, 17});
  return out;
}

std::vector<std::vector<PdfTextLine>> paginate_pdf_lines(const std::vector<PdfTextLine>& lines) {
  std::vector<std::vector<PdfTextLine>> pages(1);
  float remaining = kPdfPageLineSpace;
  for (const auto& line : lines) {
    // Body lines of 17 fit 42 to a page: 42 use 714 of the 730, and the 16 left are too few for
    // another. A line taller than a whole page still goes on an empty one, so no page in the
    // middle is left blank.
    if (line.line_height > remaining && !pages.back().empty()) {
      pages.emplace_back();
      remaining = kPdfPageLineSpace;
    }
    pages.back().push_back(line);
    remaining -= line.line_height;
  }
  return pages;
}

Result<std::filesystem::path> choose_pdf_font(const std::vector<std::filesystem::path>& candidates,
                                              const std::vector<PdfTextLine>& lines) {
  // Makes the same choice as write_chat_pdf but drops the loaded font and keeps its path.
  QY_TRY(picked, pick_font(candidates, lines));
  return picked.first;
}

Status write_chat_pdf(const std::filesystem::path& path, std::string_view title, std::string_view content,
                      const PdfOptions& options) {
  const std::vector<PdfTextLine> lines = layout_pdf_lines(content);
  QY_TRY(picked, pick_font(options.fonts, lines));
  std::unique_ptr<FontData> font = std::move(picked.second);

  std::string pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_string, &pdf, kPdfPageWidth, kPdfPageHeight);
  const std::string title_text = sanitize_utf8(title);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title_text.c_str());
  // Dividing and multiplying by the same number cuts off the fraction of a second.
  const std::string created = rfc3339_utc(options.clock() / 1'000'000'000 * 1'000'000'000);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, created.c_str());
  cairo_t* cr = cairo_create(surface);

  FT_Face face = font->face;
  cairo_font_face_t* font_face = cairo_ft_font_face_create_for_ft_face(face, 0);
  // Ownership passes to the cairo face, whose callback deletes the data with the last reference,
  // possibly after this function has returned.
  FontData* owned = font.release();
  if (cairo_font_face_set_user_data(font_face, &kFontDataKey, owned,
                                    [](void* p) { delete static_cast<FontData*>(p); }) != CAIRO_STATUS_SUCCESS) {
    delete owned;
  }
  cairo_set_font_face(cr, font_face);
  cairo_set_source_rgb(cr, 0, 0, 0);

  for (const auto& page : paginate_pdf_lines(lines)) {
    // Cairo's y grows downwards while kPdfTextTop is measured from the bottom edge: 841.8898 -
    // 785.19696 puts the first baseline about 56.7 points below the top.
    double y = kPdfPageHeight - kPdfTextTop;
    for (const auto& line : page) {
      cairo_set_font_size(cr, line.font_size);
      cairo_move_to(cr, kPdfTextLeft, y);
      cairo_show_text(cr, line.text.empty() ? " " : line.text.c_str());
      y += line.line_height;
    }
    cairo_show_page(cr);
  }
  // A cairo context keeps its first error, so one check covers all the drawing above. It has to be
  // read before the context is destroyed.
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  cairo_font_face_destroy(font_face);
  // Finishing writes the rest of the document into pdf, which is incomplete until then; errors of
  // that step show only in the surface status.
  cairo_surface_finish(surface);
  const cairo_status_t finished = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (drawn != CAIRO_STATUS_SUCCESS) return fail(fmt::format("写入 PDF 文件失败：{}", cairo_status_to_string(drawn)));
  if (finished != CAIRO_STATUS_SUCCESS)
    return fail(fmt::format("写入 PDF 文件失败：{}", cairo_status_to_string(finished)));

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return fail(Error::io(err, "写入 PDF 文件失败：" + os_error_text(err)));
  }
  const int err = write_all_errno(fd, pdf);
  // Closed whether or not the write succeeded. A write error is reported ahead of a close error.
  const int closed = ::close(fd);
  if (err != 0) return fail(Error::io(err, "写入 PDF 文件失败：" + os_error_text(err)));
  if (closed != 0) return fail(Error::io(errno, "写入 PDF 文件失败：" + os_error_text(errno)));
  return {};
}

}  // namespace quillory::chat_files
