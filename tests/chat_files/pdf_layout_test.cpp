/*
 * Checks how chat text becomes a PDF: Markdown-like content is laid out into styled lines, the
 * lines are split into pages, a font is chosen and the file is written. The layout tests compare
 * exact line breaks, sizes and heights, so a change to a width limit or a style shows up here. The
 * font tests use real font files from fixed system paths, and need both DejaVu and Noto CJK
 * installed there.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/chat_files/pdf_writer.h"
#include "support/files.h"
#include "testing/test_support.h"

namespace quillory::chat_files {
namespace {
namespace fs = std::filesystem;

// Repeats the whole string, not a byte, so a three-byte Chinese character is never cut.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> texts(const std::vector<PdfTextLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

constexpr const char* kNoto = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST(PdfLayout, WrapsByWidthUnitsPerClass) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},
      {repeat("a", 100), {repeat("a", 88), repeat("a", 12)}},
      {repeat("中", 50), {repeat("中", 44), repeat("中", 6)}},
      {"# " + repeat("中", 30), {repeat("中", 24), repeat("中", 6)}},
      // The bullet counts two units and its space one: 81 letters fit beside it.
      {"- " + repeat("b", 82), {"\u2022 " + repeat("b", 81), "b"}},
      // A space at the end of a cut piece goes; one at the cut point starts the next piece.
      {repeat("a", 87) + "  bc", {repeat("a", 87), " bc"}},
      {repeat("a", 86) + "中x", {repeat("a", 86) + "中", "x"}},
      {repeat("a", 87) + "中", {repeat("a", 87), "中"}},
      {"# **", {""}},
      {"**c** `d`", {"c d"}},
  };
  // A letter takes one width unit and a Chinese character two. Body text holds 88 units, so 86
  // letters plus 中 just fit, while 87 plus 中 would make 89 and push 中 to the next line.
  for (const auto& c : cases) EXPECT_EQ(texts(layout_pdf_lines(c.content)), c.lines) << c.content;

  const auto heading = layout_pdf_lines("# **");
  ASSERT_EQ(heading.size(), 1u);
  // A heading whose text vanishes with its bold marks still yields one empty line in the heading's
  // size and height.
  EXPECT_EQ(heading[0], (PdfTextLine{"", 22, 30}));
  // The final newline ends the blank line and opens no further one, so the result has five lines,
  // not six.
  const auto styles = layout_pdf_lines("## b\n### c\n- d\ne\n\n");
  EXPECT_EQ(styles, (std::vector<PdfTextLine>{{"b", 17, 24}, {"c", 14, 20}, {"\u2022 d", 11, 17}, {"e", 11, 17}, {"", 11, 17}}));
}

TEST(PdfLayout, PagesHoldSevenHundredThirtyPoints) {
  std::string content;
  for (int i = 0; i < 43; ++i) content += "line\n";
  const auto pages = paginate_pdf_lines(layout_pdf_lines(content));
  // Body lines are 17 points high: 42 take 714 points, and a 43rd would reach 731.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].size(), 42u);
  EXPECT_EQ(pages[1].size(), 1u);
  // 24 headings of 30 points fill 720; the 25th needs a new page.
  std::string headings;
  for (int i = 0; i < 25; ++i) headings += "# h\n";
  const auto hp = paginate_pdf_lines(layout_pdf_lines(headings));
  ASSERT_EQ(hp.size(), 2u);
  EXPECT_EQ(hp[0].size(), 24u);
}

TEST(PdfFont, TheFirstCandidateThatCoversTheTextIsChosen) {
  testing::TempDir dir;
  const fs::path missing = dir / "missing.ttf";
  const fs::path garbage = dir / "garbage.ttf";
  testing::write_text(garbage, "not a font");
  const auto ascii = layout_pdf_lines("plain text");
  const auto chinese = layout_pdf_lines("中文 text");

  auto chosen = choose_pdf_font({missing, garbage, kDejaVu, kNoto}, ascii);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, kDejaVu);
  // DejaVu has no Chinese: it is passed over rather than writing empty boxes.
  chosen = choose_pdf_font({missing, kDejaVu, kNoto}, chinese);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, kNoto);
  // None covers the text: the no-font failure, and no file.
  const fs::path out = dir / "x.pdf";
  auto st = write_chat_pdf(out, "t", "中文", PdfOptions{{missing, garbage, kDejaVu}, system_wall_clock()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kNoPdfFontText);
  EXPECT_FALSE(fs::exists(out));
  // An empty candidate list ends in the same failure as a list where no font fits.
  st = write_chat_pdf(out, "t", "text", PdfOptions{{}, system_wall_clock()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kNoPdfFontText);
}

TEST(PdfFont, WindirFontsComeFirst) {
  {
    testing::ScopedEnv windir("WINDIR", "/win");
    const auto c = pdf_font_candidates();
    // Setting WINDIR adds three entries ahead of the three that are there without it.
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[0], "/win/Fonts/msyh.ttc");
    EXPECT_EQ(c[2], "/win/Fonts/simsun.ttc");
    EXPECT_EQ(c[4], kNoto);
  }
  testing::ScopedEnv none("WINDIR", std::nullopt);
  EXPECT_EQ(pdf_font_candidates().size(), 3u);
}

TEST(PdfWriter, WritesAPdfWithTheFontEmbedded) {
  testing::TempDir dir;
  const fs::path out = dir / "x.pdf";
  // No options are passed, so the default candidates must include an installed font that covers
  // Chinese.
  ASSERT_TRUE(write_chat_pdf(out, "标题", "# 标题\n正文 body"));
  auto bytes = read_file(out);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 5), "%PDF-");
  EXPECT_NE(bytes->find("/FontFile3"), std::string::npos);  // the CFF outlines, embedded
  EXPECT_LT(bytes->size(), 200'000u);                       // a subset, not the 19 MB font
}

}  // namespace
}  // namespace quillory::chat_files
