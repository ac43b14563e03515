#pragma once
// The PDF of a chat file: A4 pages of text lines, three heading sizes, bullets and body lines
// wrapped by a width estimate. Pango draws them on cairo, each character in the first font that
// has it: the candidate fonts in their order, then the installed ones as fontconfig ranks them;
// cairo embeds each font used as a subset of its glyphs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "chat/files/document_text.h"
#include "support/result.h"

namespace quillory::chat_files {

inline constexpr double kPdfPageWidth = 595.2756;
inline constexpr double kPdfPageHeight = 841.8898;
inline constexpr double kPdfTextLeft = 56.69292;
inline constexpr double kPdfTextTop = 785.19696;  // the first baseline, from the bottom edge
inline constexpr float kPdfPageLineSpace = 730;

inline constexpr const char* kNoPdfFontText = "未找到可用于生成 PDF 的系统字体";

struct PdfTextLine {
  std::string text;
  float font_size = 11;
  float line_height = 17;
  bool operator==(const PdfTextLine&) const = default;
};

// The candidates in their order: with WINDIR set its three Chinese fonts, then the fixed paths.
std::vector<std::filesystem::path> pdf_font_candidates();

std::vector<PdfTextLine> layout_pdf_lines(std::string_view content);
std::vector<std::vector<PdfTextLine>> paginate_pdf_lines(const std::vector<PdfTextLine>& lines);

struct PdfOptions {
  // Preferred in this order; one that is missing or no font is passed over.
  std::vector<std::filesystem::path> fonts = pdf_font_candidates();
  WallClock clock = system_wall_clock();
};

// Fails with kNoPdfFontText, writing nothing, when a character to show is in no font at all (it
// would print as an empty box); control characters are not shown.
Status write_chat_pdf(const std::filesystem::path& path, std::string_view title, std::string_view content,
                      const PdfOptions& options = {});

}  // namespace quillory::chat_files
