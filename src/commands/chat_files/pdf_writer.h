#pragma once
// The PDF of a chat file: A4 pages of text lines in a system font that covers the text, three
// heading sizes, bullets and body lines wrapped by a width estimate; drawn with cairo, which
// embeds the font as a subset of the glyphs used.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/chat_files/document_text.h"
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
  std::vector<std::filesystem::path> fonts = pdf_font_candidates();
  WallClock clock = system_wall_clock();
};

// The first candidate that loads and has a glyph for every character the lines show; the one
// chosen, or kNoPdfFontText when none does (a font without Chinese never writes Chinese as
// empty boxes).
Result<std::filesystem::path> choose_pdf_font(const std::vector<std::filesystem::path>& candidates,
                                              const std::vector<PdfTextLine>& lines);

Status write_chat_pdf(const std::filesystem::path& path, std::string_view title, std::string_view content,
                      const PdfOptions& options = {});

}  // namespace quillory::chat_files
