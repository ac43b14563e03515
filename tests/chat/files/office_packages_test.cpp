// The DOCX and XLSX packages part by part against checked-in goldens (a fixed clock), and the
// rules of the workbook: sheet names, cells, widths, limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chat/files/zip_reader.h"
#include "chat/files/docx_writer.h"
#include "chat/files/xlsx_writer.h"
#include "testing/test_support.h"

namespace quillory::chat_files {
namespace {
namespace fs = std::filesystem;
using testing::read_zip;
using testing::TempDir;

// 2024-05-01T08:09:10.123Z and 2024-05-01T08:09:10.123456Z
constexpr int64_t kDocxClock = 1714550950LL * 1'000'000'000 + 123'000'000;
// The clock is an input to the parts compared with the goldens, so changing either constant may
// call for new goldens.
constexpr int64_t kXlsxClock = 1714550950LL * 1'000'000'000 + 123'456'000;

// Binary mode keeps line ends as stored. A file that cannot be opened gives an empty string and no
// error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing golden is written (for review) and fails the test.
void expect_golden(const std::string& kind, const std::string& part, const std::string& xml) {
  // Slashes become "_" so the goldens lie flat in one folder per kind: "word/document.xml" is
  // stored as "word_document.xml".
  std::string file = part;
  for (char& c : file)
    if (c == '/') c = '_';
  const fs::path path = fs::path(QUILLORY_CHAT_GOLDENS) / kind / file;
  if (!fs::exists(path)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << xml;
    // A non-fatal failure, so the caller's loop goes on and one run writes all the missing
    // goldens. The next run compares against them.
    ADD_FAILURE() << "golden written, review it: " << path;
    return;
  }
  EXPECT_EQ(xml, slurp(path)) << kind << " " << part;
}

// Holds the characters that XML must escape, plus a slash and an extension, to show how the title
// reaches the parts.
const char* kDocxTitle = "周报 <Q1> & \"final\"/x's.md";
// Each line aims at one rule: heading depths, a marker after blanks, a form feed XML cannot carry,
// both non-characters, a "#" without text and a heading made of nothing but an emphasis marker.
// The literal breaks before "end" because "e" is a hex digit.
const char* kDocxContent =
    "# A\n"
    "\n"
    "- b\n"
    "**c** & <d>\n"
    "## 二级标题\n"
    "### three\n"
    "#### four\n"
    "tab\there\fform\r\n"
    "  ##  Sub\n"
    "  two  blanks  \n"
    "~~strike~~ `code` __u__ *keep* _keep_\n"
    "* star \xEF\xBF\xBE\xEF\xBF\xBF" "end\n"
    "#\n"
    "# **\n";

// The names need repair: forbidden characters, two that differ in case alone, and one of just
// quotes and blanks. The rows differ in length and hold each kind of JSON value, and there are an
// empty row, a sheet without rows and a sheet of empty rows.
Json sample_sheets_json() {
  return Json::parse(R"([
    {"name": "Q1/Q2?", "rows": [["名称", "值", "flag", "none"],
                                 [true, 3, 2.5, null, "s", [1, 2], {"k": "v", "a": 1}],
                                 ["a <b> & \uFFFE", 1e21, -0.5, 3.0],
                                 []]},
    {"name": "data", "rows": [["only"]]},
    {"name": "DATA", "rows": []},
    {"name": "''  ''", "rows": [[], []]}
  ])");
}

// Both keys must be present in each sheet, since the lookup on a constant value cannot add a
// missing one.
std::vector<SpreadsheetSheet> sheets_of(const Json& v) {
  std::vector<SpreadsheetSheet> out;
  for (const Json& s : v) out.push_back({s["name"].get<std::string>(), s["rows"]});
  return out;
}

TEST(DocxPackage, PartsMatchTheGoldensAndTheWrittenFile) {
  const auto parts = docx_parts(kDocxTitle, kDocxContent, kDocxClock);
  std::vector<std::string> names;
  // The parts are checked twice: here against the goldens, and below against what a reader finds
  // in the written package.
  for (const auto& p : parts) {
    names.push_back(p.name);
    expect_golden("docx", p.name, p.xml);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                             "word/styles.xml", "word/document.xml", "docProps/core.xml",
                                             "docProps/app.xml"}));

  TempDir dir;
  const fs::path file = dir / "a.docx";
  ASSERT_TRUE(write_docx_file(file, kDocxTitle, kDocxContent, [] { return kDocxClock; }));
  const auto entries = read_zip(slurp(file));
  // Fatal on purpose, as the loop indexes both lists by the same position.
  ASSERT_EQ(entries.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(entries[i].name, parts[i].name);
    EXPECT_EQ(entries[i].data, parts[i].xml) << parts[i].name;
    // Method 8 is deflate. The upper half of the external attributes holds the Unix mode, 0100644
    // for a regular file with rw-r--r--. The 10 seconds of the clock are stored as 5.
    EXPECT_EQ(entries[i].method, 8);
    EXPECT_EQ(entries[i].version_made_by >> 8, 3);  // Unix
    EXPECT_EQ(entries[i].external_attributes >> 16, 0100644u);
    EXPECT_EQ(entries[i].dos_time, (8 << 11) | (9 << 5) | 5);
  }
}

TEST(DocxPackage, EmptyContentHasOnlyTheSectionProperties) {
  const auto parts = docx_parts("t", "", kDocxClock);
  // Index 4 is word/document.xml, by the order of parts checked in the test above; reordering the
  // parts breaks this line.
  EXPECT_NE(parts[4].xml.find("<w:body><w:sectPr>"), std::string::npos);
  EXPECT_EQ(write_docx_body("a\r\nb"), write_docx_body("a\nb"));
  EXPECT_EQ(write_docx_paragraph(""), "<w:p/>");
}

TEST(XlsxPackage, PartsMatchTheGoldensAndTheWrittenFile) {
  const auto sheets = sheets_of(sample_sheets_json());
  const auto parts = xlsx_parts(sheets, kXlsxClock);
  std::vector<std::string> names;
  for (const auto& p : parts) {
    names.push_back(p.name);
    expect_golden("xlsx", p.name, p.xml);
  }
  // Worksheet parts are numbered by position and do not carry the sheet's name, so a name that
  // needs repair has no effect on them.
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                             "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml",
                                             "xl/worksheets/sheet2.xml", "xl/worksheets/sheet3.xml",
                                             "xl/worksheets/sheet4.xml", "docProps/core.xml", "docProps/app.xml"}));
  TempDir dir;
  const fs::path file = dir / "a.xlsx";
  ASSERT_TRUE(write_xlsx_file(file, sheets, [] { return kXlsxClock; }));
  const auto entries = read_zip(slurp(file));
  ASSERT_EQ(entries.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(entries[i].name, parts[i].name);
    EXPECT_EQ(entries[i].data, parts[i].xml) << parts[i].name;
  }
}

TEST(XlsxPackage, SheetNames) {
  // Names are compared without regard to case, and a clash adds " (2)" or the next number. The
  // suffix counts towards the 31 characters: 27 N's plus 4 make 31. Outer quotes are stripped
  // before blanks, so " 'in' " keeps its quotes. An empty name takes its position, which may clash
  // in turn: the second sheet becomes "Sheet2 (2)" when the first is already "Sheet2".
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"Q1/Q2?"}, {"Q1_Q2_"}},
      {{"a*b:c[d]e\\f"}, {"a_b_c_d_e_f"}},
      {{std::string(40, 'x')}, {std::string(31, 'x')}},
      {{"' '", "", "  "}, {"Sheet1", "Sheet2", "Sheet3"}},
      {{"Data", "data", "DATA"}, {"Data", "data (2)", "DATA (3)"}},
      {{std::string(31, 'n'), std::string(31, 'N')}, {std::string(31, 'n'), std::string(27, 'N') + " (2)"}},
      {{"'quoted'", " 'in' "}, {"quoted", "'in'"}},
      {{"表一", "表一"}, {"表一", "表一 (2)"}},
      {{"Sheet2", ""}, {"Sheet2", "Sheet2 (2)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(assign_sheet_names(c.in), c.out) << c.in[0];
}

TEST(XlsxPackage, ColumnLettersAndCellTexts) {
  // Columns count from 1 in letters without a zero: after Z (26) comes AA (27), and 703 is 26 +
  // 676 + 1, the first with three letters.
  const std::pair<size_t, const char*> letters[] = {{1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {100, "CV"}, {703, "AAA"}};
  for (auto [n, s] : letters) EXPECT_EQ(column_letters(n), s) << n;
  EXPECT_EQ(xlsx_cell_text(Json(nullptr)), "");
  EXPECT_EQ(xlsx_cell_text(Json(true)), "true");
  EXPECT_EQ(xlsx_cell_text(Json::parse("3.0")), "3.0");
  EXPECT_EQ(xlsx_cell_text(Json::parse(R"({"z": 1, "a": [1, "x"]})")), R"({"a":[1,"x"],"z":1})");
  // The arguments are row, then column, the reverse of the reference they produce: (2, 28) is AB2.
  // A null still gets its cell, but with neither value nor style.
  EXPECT_EQ(write_xlsx_cell(1, 1, Json(true)), R"(<c r="A1" t="b" s="1"><v>1</v></c>)");
  EXPECT_EQ(write_xlsx_cell(2, 28, Json(nullptr)), R"(<c r="AB2"/>)");
  EXPECT_EQ(write_xlsx_row(3, Json::array()), R"(<row r="3"></row>)");
}

TEST(XlsxPackage, LongTextIsCutAndWidensItsColumnToTheCap) {
  // The short second row makes the filter range two rows high, A1:A2, and shows that the longest
  // cell of a column sets its width.
  const Json rows = Json::array({Json::array({std::string(40'000, 'x')}), Json::array({"ab"})});
  const std::string xml = write_sheet_xml(rows);
  EXPECT_NE(xml.find(R"(<col min="1" max="1" width="42" customWidth="1"/>)"), std::string::npos);
  // The closing tag marks where the text ends, so this line and the next together fix the cut at
  // exactly 32,000 characters.
  EXPECT_NE(xml.find(std::string(32'000, 'x') + "</t>"), std::string::npos);
  EXPECT_EQ(xml.find(std::string(32'001, 'x')), std::string::npos);
  EXPECT_NE(xml.find(R"(<autoFilter ref="A1:A2"/>)"), std::string::npos);
}

TEST(XlsxPackage, LimitsInTheirOrder) {
  // Builds a grid of ones, small enough per cell that the row and column limits are met well
  // before the data size.
  auto rows_of = [](size_t rows, size_t cells) {
    Json r = Json::array();
    for (size_t i = 0; i < rows; ++i) r.push_back(Json(std::vector<int>(cells, 1)));
    return r;
  };
  struct Case {
    std::vector<SpreadsheetSheet> sheets;
    const char* text;  // nullptr: accepted
  };
  std::vector<SpreadsheetSheet> twenty_one(21, SpreadsheetSheet{"s", Json::array()});
  std::vector<SpreadsheetSheet> twenty(20, SpreadsheetSheet{"s", Json::array()});
  // Both sides of a limit are tried where it counts: 20 sheets pass and 21 fail, and 20,000 rows
  // summed over two sheets pass while one more fails. Columns are counted per row, so the 100 in
  // one sheet and the 101 in the other are not added up. The big case holds 2,000,000 characters
  // before its quotes and brackets.
  const Case cases[] = {
      {{}, "Excel 文件至少需要一个工作表"},
      {twenty, nullptr},
      {twenty_one, "Excel 文件最多支持 20 个工作表"},
      {{{"a", rows_of(10'000, 1)}, {"b", rows_of(10'000, 1)}}, nullptr},
      {{{"a", rows_of(10'000, 1)}, {"b", rows_of(10'001, 1)}}, "Excel 文件合计最多支持 20000 行"},
      {{{"a", rows_of(1, 100)}, {"b", rows_of(1, 101)}}, "Excel 文件每行最多支持 100 列"},
      {{{"big", Json::array({Json::array({std::string(2'000'000, 'x')})})}}, "Excel 数据不能超过 2 MB"},
  };
  for (const auto& c : cases) {
    auto st = check_xlsx_limits(c.sheets);
    if (!c.text) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().text(), c.text);
    }
  }
  // The data size counts first, before the number of sheets.
  std::vector<SpreadsheetSheet> big_and_many(21, SpreadsheetSheet{"s", Json::array({Json::array({std::string(100'000, 'x')})})});
  // 21 sheets of 100,000 characters come to 2.1 million, so both limits are broken and the text
  // shows which check ran first.
  EXPECT_EQ(check_xlsx_limits(big_and_many).error().text(), "Excel 数据不能超过 2 MB");
}

}  // namespace
}  // namespace quillory::chat_files
