#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "chat/files/pdf_writer.h"
#include "support/child_process.h"
#include "support/files.h"
#include "testing/test_support.h"

namespace quillory::chat_files {
namespace {
namespace fs = std::filesystem;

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
  for (const auto& c : cases) EXPECT_EQ(texts(layout_pdf_lines(c.content)), c.lines) << c.content;

  const auto heading = layout_pdf_lines("# **");
  ASSERT_EQ(heading.size(), 1u);
  EXPECT_EQ(heading[0], (PdfTextLine{"", 22, 30}));
  const auto styles = layout_pdf_lines("## b\n### c\n- d\ne\n\n");
  EXPECT_EQ(styles, (std::vector<PdfTextLine>{{"b", 17, 24}, {"c", 14, 20}, {"\u2022 d", 11, 17}, {"e", 11, 17}, {"", 11, 17}}));
}

TEST(PdfLayout, PagesHoldSevenHundredThirtyPoints) {
  std::string content;
  for (int i = 0; i < 43; ++i) content += "line\n";
  const auto pages = paginate_pdf_lines(layout_pdf_lines(content));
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

std::string pdf_text(const fs::path& pdf, const char* mode = "-raw") {
  ChildRun run = run_child({"pdftotext", mode, pdf.string(), "-"}, true, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

// The fonts the document embeds, by name without the subset tag.
std::set<std::string> embedded_fonts(const fs::path& pdf) {
  std::set<std::string> out;
  auto bytes = read_file(pdf);
  EXPECT_TRUE(bytes);
  if (!bytes) return out;
  const std::string key = "/BaseFont /";
  for (size_t at = bytes->find(key); at != std::string::npos; at = bytes->find(key, at + 1)) {
    const size_t begin = at + key.size();
    const size_t end = bytes->find_first_of(" /\r\n>", begin);
    std::string name = bytes->substr(begin, end - begin);
    if (const size_t plus = name.find('+'); plus != std::string::npos) name.erase(0, plus + 1);
    out.insert(name);
  }
  return out;
}

// Chinese beside an emoji, an arrow, Thai or a rare ideograph: each character comes from an
// installed font that has it, and the text reads back as written.
TEST(PdfFont, EveryCharacterIsDrawnInAFontThatHasIt) {
  testing::TempDir dir;
  const std::vector<std::string> contents = {
      "任务完成 ✅",
      "下一步 ➜ 提交",
      "泰文问候：สวัสดีครับ",
      "罕见字 𠮷 与常用字",
      "# 报告 ✅\n- 步骤 ➜ 下一步\n中文与ภาษาไทย混排 mixed",
  };
  for (const std::string& content : contents) {
    const fs::path out = dir / "mixed.pdf";
    auto st = write_chat_pdf(out, "t", content);
    ASSERT_TRUE(st) << content << ": " << st.error();
    const std::string text = pdf_text(out);
    for (const auto& line : layout_pdf_lines(content))
      EXPECT_NE(text.find(line.text), std::string::npos) << "'" << line.text << "' not in '" << text << "'";
  }
}

TEST(PdfFont, TextThatNoInstalledFontShowsIsRefused) {
  testing::TempDir dir;
  const fs::path out = dir / "x.pdf";
  // U+0378 is unassigned and U+10FFFD private: no font has them.
  for (const char* content : {"中文 \u0378", "\U0010FFFD", "# 标题\n- 项目 ✅\n正文\u0378"}) {
    auto st = write_chat_pdf(out, "t", content);
    ASSERT_FALSE(st) << content;
    EXPECT_EQ(st.error().text(), kNoPdfFontText);
    EXPECT_FALSE(fs::exists(out));
  }
  // Control characters are nothing to show: they neither refuse the text nor draw boxes.
  ASSERT_TRUE(write_chat_pdf(out, "t", "a\x01" "b\x0c" "c"));
  EXPECT_NE(pdf_text(out).find("abc"), std::string::npos) << pdf_text(out);
}

// The installed fonts of a private configuration that holds DejaVu Sans only.
class OnlyDejaVuInstalled : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::optional<testing::ScopedEnv> config;
  void SetUp() override {
    fs::create_directories(dir / "fonts");
    fs::create_symlink(kDejaVu, dir / "fonts" / "DejaVuSans.ttf");
    testing::write_text(dir / "fonts.conf", "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">"
                                            "<fontconfig><dir>" + (dir / "fonts").string() + "</dir><cachedir>" +
                                                (dir / "cache").string() + "</cachedir></fontconfig>");
    config.emplace("FONTCONFIG_FILE", (dir / "fonts.conf").string());
  }
};

TEST_F(OnlyDejaVuInstalled, TheCandidatesComeFirstAndInstalledFontsFillIn) {
  const fs::path missing = dir / "missing.ttf";
  const fs::path garbage = dir / "garbage.ttf";
  testing::write_text(garbage, "not a font");
  const fs::path out = dir / "x.pdf";
  struct Case {
    std::vector<fs::path> candidates;
    std::string content;
    std::set<std::string> fonts;  // empty: refused
  } cases[] = {
      // No candidate loads: the installed font shows what it has, and nothing shows Chinese.
      {{missing, garbage}, "plain text ➜", {"DejaVuSans"}},
      {{}, "中文", {}},
      // A candidate that is not installed still serves, before the installed ones.
      {{missing, garbage, kNoto}, "中文 text ➜", {"NotoSansCJKjp-Regular", "DejaVuSans"}},
      {{kNoto, kDejaVu}, "plain text", {"NotoSansCJKjp-Regular"}},
      {{kDejaVu, kNoto}, "plain text 中文", {"DejaVuSans", "NotoSansCJKjp-Regular"}},
  };
  for (const auto& c : cases) {
    fs::remove(out);
    auto st = write_chat_pdf(out, "t", c.content, PdfOptions{c.candidates, system_wall_clock()});
    if (c.fonts.empty()) {
      ASSERT_FALSE(st) << c.content;
      EXPECT_EQ(st.error().text(), kNoPdfFontText);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(st) << c.content << ": " << st.error();
    EXPECT_EQ(embedded_fonts(out), c.fonts) << c.content;
    EXPECT_NE(pdf_text(out).find(c.content), std::string::npos) << c.content;
  }
}

// Where the words stand: every line starts 20 mm from the left edge, the first baseline lies
// 20 mm below the top, a first-level heading is twice as tall as body text and takes 30 points,
// body lines 17.
TEST(PdfWriter, LinesKeepTheirPlaceAndSize) {
  testing::TempDir dir;
  const fs::path out = dir / "x.pdf";
  ASSERT_TRUE(write_chat_pdf(out, "t", "# 标题\n正文一\n正文二\n正文三"));
  const std::string boxes = pdf_text(out, "-bbox");
  struct Box {
    double x0, y0, x1, y1;  // from the top-left corner
  };
  std::vector<Box> words;
  const std::string key = "<word xMin=\"";
  for (size_t at = boxes.find(key); at != std::string::npos; at = boxes.find(key, at + 1)) {
    Box b{};
    ASSERT_EQ(std::sscanf(boxes.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &b.x0, &b.y0,
                          &b.x1, &b.y1),
              4);
    words.push_back(b);
  }
  ASSERT_EQ(words.size(), 4u) << boxes;
  for (const Box& b : words) EXPECT_NEAR(b.x0, 56.69292, 0.01) << boxes;
  const double first_baseline = kPdfPageHeight - kPdfTextTop;
  // The heading's glyphs rise above its baseline and their descent reaches below it.
  EXPECT_LT(words[0].y0, first_baseline - 22 * 0.7) << boxes;
  EXPECT_GT(words[0].y1, first_baseline) << boxes;
  EXPECT_LT(words[0].y1, first_baseline + 22 * 0.5) << boxes;
  const double body = words[1].y1 - words[1].y0;
  EXPECT_NEAR((words[0].y1 - words[0].y0) / body, 2.0, 0.01);
  // The next baseline is 30 points down; the body's smaller descent brings its bottom closer.
  const double heading_to_body = words[1].y1 - words[0].y1;
  EXPECT_GT(heading_to_body, 30 - 11 * 0.5);
  EXPECT_LT(heading_to_body, 30);
  EXPECT_NEAR(words[2].y0 - words[1].y0, 17, 0.01);
  EXPECT_NEAR(words[3].y0 - words[2].y0, 17, 0.01);
}

TEST(PdfFont, WindirFontsComeFirst) {
  {
    testing::ScopedEnv windir("WINDIR", "/win");
    const auto c = pdf_font_candidates();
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
  ASSERT_TRUE(write_chat_pdf(out, "标题", "# 标题\n正文 body"));
  auto bytes = read_file(out);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 5), "%PDF-");
  EXPECT_NE(bytes->find("/FontFile3"), std::string::npos);  // the CFF outlines, embedded
  EXPECT_LT(bytes->size(), 200'000u);                       // a subset, not the 19 MB font
}

}  // namespace
}  // namespace quillory::chat_files
