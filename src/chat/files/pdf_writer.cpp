/*
 * Turns the content into PDF bytes in stages: lines are classified and cut to a width, grouped
 * into pages, then shaped by Pango and drawn by Cairo into a string. The file is written only once
 * that string is complete, so a missing glyph or a drawing error leaves the target alone. The
 * cutting works with estimated character widths and not font metrics, and the drawing stage does
 * no wrapping of its own. Each call loads its own font configuration.
 */
#include "chat/files/pdf_writer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "chat/files/document_file.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text.h"

namespace quillory::chat_files {
namespace {

// `size` and `height` are in points. `units` limits the width of a line, where an ASCII character
// counts 1 and any other counts 2.
struct LineStyle {
  float size;
  float height;
  size_t units;
};

// Larger type gets fewer units, which keeps the widths close: 22 x 48 = 1056 and 17 x 62 = 1054.
LineStyle style_of(LineClass kind) {
  switch (kind) {
    case LineClass::Heading1: return {22, 30, 48};
    case LineClass::Heading2: return {17, 24, 62};
    case LineClass::Heading3: return {14, 20, 74};
    case LineClass::Bullet: return {11, 17, 84};
    default: return {11, 17, 88};
  }
}

// Leading spaces stay. The trimmed view points into `s`, so its end gives the length to keep.
std::string_view trim_end_unicode(std::string_view s) {
  const std::string_view t = trim_unicode(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

bool is_hidden(char32_t c) {
  return (c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// The line as drawn: without the characters that have no picture (controls, line and paragraph
// separators, which a font would show as boxes); an empty line is a single space.
std::string drawn_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(text, i, cp);
    // A byte that does not decode counts as one character, U+FFFD, which also keeps the loop
    // moving.
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (!is_hidden(cp)) append_utf8(out, cp);
  }
  return out.empty() ? " " : out;
}

struct FcConfigDeleter {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using FcConfigPtr = std::unique_ptr<FcConfig, FcConfigDeleter>;

// Face 0 of `file` among the configuration's fonts.
FcPattern* face_zero(FcConfig* config, const std::string& file) {
  // Installed fonts are in the system set; files added by preferred_families are in the
  // application set.
  for (FcSetName set : {FcSetSystem, FcSetApplication}) {
    FcFontSet* fonts = FcConfigGetFonts(config, set);
    if (!fonts) continue;
    for (int i = 0; i < fonts->nfont; ++i) {
      FcChar8* name = nullptr;
      int index = 0;
      if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &name) != FcResultMatch) continue;
      if (FcPatternGetInteger(fonts->fonts[i], FC_INDEX, 0, &index) != FcResultMatch) index = 0;
      // A collection file lists several faces under one path, hence the check of the index. The
      // pattern still belongs to the configuration and must not be destroyed by the caller.
      if (index == 0 && file == reinterpret_cast<const char*>(name)) return fonts->fonts[i];
    }
  }
  return nullptr;
}

// The family list of the candidates that load, in their order ("sans-serif" when none does). A
// candidate fontconfig does not list is added to this configuration, so it serves like the
// installed fonts.
std::string preferred_families(FcConfig* config, const std::vector<std::filesystem::path>& candidates) {
  std::vector<std::string> families;
  for (const auto& path : candidates) {
    struct stat st {};
    // The candidates cover several platforms, so a path that is absent is passed over without a
    // log line.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FcPattern* face = face_zero(config, path.string());
    if (!face && FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str())))
      face = face_zero(config, path.string());
    FcChar8* family = nullptr;
    if (!face || FcPatternGetString(face, FC_FAMILY, 0, &family) != FcResultMatch) {
      log_info("chat-pdf", "font {} does not load", path.string());
      continue;
    }
    std::string name(reinterpret_cast<const char*>(family));
    // A comma would split the name in the family list.
    if (name.find(',') != std::string::npos) continue;
    // Two files can carry the same family; the name then keeps its first, preferred place.
    if (std::find(families.begin(), families.end(), name) == families.end())
      families.push_back(std::move(name));
  }
  if (families.empty()) return "sans-serif";
  std::string out;
  for (const auto& f : families) out += (out.empty() ? "" : ",") + f;
  return out;
}

// The first character of the line that no font has (Pango marks its glyph unknown).
std::optional<char32_t> unshown_character(PangoLayoutLine* line) {
  for (GSList* run = line->runs; run; run = run->next) {
    const auto* item = static_cast<const PangoGlyphItem*>(run->data);
    for (int i = 0; i < item->glyphs->num_glyphs; ++i) {
      const PangoGlyph glyph = item->glyphs->glyphs[i].glyph;
      if ((glyph & PANGO_GLYPH_UNKNOWN_FLAG) == 0) continue;
      // Pango stores the character itself in an unknown glyph, so clearing the flag gives the code
      // point back.
      const char32_t c = glyph & ~PANGO_GLYPH_UNKNOWN_FLAG;
      // A space without a glyph leaves no visible gap in the text, so it does not count as
      // missing.
      if (!is_unicode_space(c)) return c;
    }
  }
  return std::nullopt;
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The document's bytes, or kNoPdfFontText for a character no font has.
Result<std::string> render_pdf(std::string_view title, const std::vector<PdfTextLine>& lines,
                               const PdfOptions& options) {
  // A configuration of this call's own: fonts installed meanwhile count, and adding a candidate
  // touches no other user of fontconfig.
  FcConfigPtr config(FcInitLoadConfigAndFonts());
  if (!config) return fail(Error::not_found(kNoPdfFontText));
  const std::string families = preferred_families(config.get(), options.fonts);

  // Cairo appends to this string until the surface is finished, so it has to outlive the surface.
  std::string pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_string, &pdf, kPdfPageWidth, kPdfPageHeight);
  const std::string title_text = sanitize_utf8(title);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title_text.c_str());
  // The integer division drops the fraction of a second: 1'500'000'000 ns becomes 1'000'000'000.
  const std::string created = rfc3339_utc(options.clock() / 1'000'000'000 * 1'000'000'000);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, created.c_str());
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);

  // The FreeType kind is built on fontconfig, which makes the cast below valid. A separate map
  // keeps this call's configuration out of the shared default one.
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config.get());
  PangoContext* context = pango_font_map_create_context(map);
  pango_cairo_update_context(cr, context);
  // Han characters take their Chinese forms where a font has several.
  pango_context_set_language(context, pango_language_from_string("zh-cn"));
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  PangoFontDescription* font = pango_font_description_from_string("");
  pango_font_description_set_family(font, families.c_str());

  std::optional<char32_t> unshown;
  // No line style has size 0, so the first line sets the font. The value carries over to later
  // pages, and the font changes only when the size does.
  float size = 0;
  for (const auto& page : paginate_pdf_lines(lines)) {
    // kPdfTextTop counts from the bottom of the page, while Cairo's y grows downwards from the
    // top.
    double y = kPdfPageHeight - kPdfTextTop;
    for (const auto& line : page) {
      if (line.font_size != size) {
        size = line.font_size;
        // Absolute: points of the page, whatever resolution the context assumes.
        pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
      }
      const std::string text = drawn_text(line.text);
      pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
      // The line belongs to the layout and is valid only until the text or font changes, so it is
      // checked and drawn before the next one is set.
      PangoLayoutLine* drawn = pango_layout_get_line_readonly(layout, 0);
      // Leaves the line loop; the same test after it leaves the page loop, so the cleanup below
      // still runs.
      if ((unshown = unshown_character(drawn))) break;
      cairo_move_to(cr, kPdfTextLeft, y);  // the baseline
      pango_cairo_show_layout_line(cr, drawn);
      y += line.line_height;
    }
    if (unshown) break;
    cairo_show_page(cr);
  }
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  // Finishing sends the rest of the PDF to the string, so the surface's status is read after this
  // and before the surface is destroyed.
  cairo_surface_finish(surface);
  const cairo_status_t finished = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  // Released by hand before any of the results is returned; a return placed earlier would leak
  // these objects. The configuration is freed at the end of the function, after the font map that
  // uses it.
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
  g_object_unref(map);

  // Tested first, since drawing stopped midway and the bytes are incomplete even if Cairo reports
  // success.
  if (unshown) {
    log_info("chat-pdf", "no installed font has U+{:04X}", static_cast<uint32_t>(*unshown));
    return fail(Error::not_found(kNoPdfFontText));
  }
  if (drawn != CAIRO_STATUS_SUCCESS) return fail(fmt::format("写入 PDF 文件失败：{}", cairo_status_to_string(drawn)));
  if (finished != CAIRO_STATUS_SUCCESS)
    return fail(fmt::format("写入 PDF 文件失败：{}", cairo_status_to_string(finished)));
  return pdf;
}

}  // namespace

// The order is the order of preference in the family list. The paths need not exist, as
// preferred_families checks each one.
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

// Each content line gives one or more drawn lines that share its style. Lines are cut between
// characters and not at word boundaries.
std::vector<PdfTextLine> layout_pdf_lines(std::string_view content) {
  std::vector<PdfTextLine> out;
  for (std::string_view raw : split_document_lines(content)) {
    const ClassifiedLine c = classify_line(raw);
    const LineStyle style = style_of(c.kind);
    const std::string text = strip_markdown_emphasis(c.text);
    if (trim_unicode(text).empty()) {
      // A line can become empty once its markers are gone, as "# **" does; it keeps the height of
      // its class, here 30.
      out.push_back({"", style.size, style.height});
      continue;
    }
    std::string piece;
    size_t units = 0;
    auto emit = [&] { out.push_back({std::string(trim_end_unicode(piece)), style.size, style.height}); };
    for (size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      size_t n = decode_utf8(text, i, cp);
      if (n == 0) n = 1, cp = 0xFFFD;
      const size_t w = cp < 0x80 ? 1 : 2;
      // A body line holds 88 units, so 44 Chinese characters fit and the 45th starts a new piece.
      // The test for an empty piece guarantees at least one character in each.
      if (!piece.empty() && units + w > style.units) {
        emit();
        piece.clear();
        units = 0;
      }
      // The original bytes are copied even when they do not decode; drawn_text replaces them
      // later.
      piece.append(text, i, n);
      units += w;
      i += n;
    }
    emit();
  }
  // Empty content splits into no lines at all, so one blank body line is added and the result is
  // never empty.
  if (out.empty()) out.push_back({"", 11, 17});
  return out;
}

// Fills pages from the top by line height. There is one page from the start, so even an empty list
// gives a page.
std::vector<std::vector<PdfTextLine>> paginate_pdf_lines(const std::vector<PdfTextLine>& lines) {
  std::vector<std::vector<PdfTextLine>> pages(1);
  float remaining = kPdfPageLineSpace;
  for (const auto& line : lines) {
    // A line taller than a whole page still goes onto an empty one, so no blank page is put before
    // it.
    if (line.line_height > remaining && !pages.back().empty()) {
      pages.emplace_back();
      remaining = kPdfPageLineSpace;
    }
    pages.back().push_back(line);
    remaining -= line.line_height;
  }
  return pages;
}

Status write_chat_pdf(const std::filesystem::path& path, std::string_view title, std::string_view content,
                      const PdfOptions& options) {
  QY_TRY(pdf, render_pdf(title, layout_pdf_lines(content), options));
  return write_document_file(path, {"写入 PDF 文件失败：", "写入 PDF 文件失败："}, [&](int fd) -> Status {
    // Zero means all bytes were written; any other value is the system's error number.
    if (const int err = write_all_errno(fd, pdf)) return fail(io_error(err, "写入 PDF 文件失败："));
    return {};
  });
}

}  // namespace quillory::chat_files
