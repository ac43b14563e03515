/*
 * Turns sheets of JSON rows into the XML parts of an Excel workbook and writes them as one ZIP
 * package. write_xlsx_file checks the limits first, then builds each part as a string and hands it
 * to the ZipWriter; xlsx_parts builds the same parts in memory instead. The parts refer to each
 * other by position: sheet i is rId{i} in the workbook and its relationships, and sheet{i}.xml in
 * the content types and the package, so these builders must all count from 1 in the same order.
 * Below write_sheet_xml, append_cell picks the form of each cell from its JSON type.
 */
#include "chat/files/xlsx_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "chat/files/json_text.h"
#include "chat/files/office_package.h"
#include "support/text.h"

namespace quillory::chat_files {
namespace {

// Counted in code points, not bytes, so a Chinese name gets the full 31 characters.
constexpr size_t kMaxSheetNameChars = 31;
constexpr size_t kMinColumnWidth = 10;

// A byte that does not decode becomes U+FFFD and the scan moves on by one byte, so broken UTF-8
// can't stall the loop.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string utf8_of(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Static, so the reference that rows_of returns stays valid after the call.
const Json& empty_array() {
  static const Json empty = Json::array();
  return empty;
}

// Rows that are not an array count as no rows, which spares the callers a type test before they
// loop or ask for the size. The result may refer to the argument, so that must outlive it.
const Json& rows_of(const Json& rows) { return rows.is_array() ? rows : empty_array(); }

// The length of the longest array row, capped at kMaxRowCells. It is 0 when no row holds a cell,
// and write_sheet_xml then leaves out the column list and the filter.
size_t column_count(const Json& rows) {
  size_t n = 0;
  for (const Json& row : rows_of(rows))
    if (row.is_array()) n = std::max(n, row.size());
  return std::min(n, kMaxRowCells);
}

// The part names must match those used in write_sheets and xlsx_parts, or a reader finds no
// specific type for a part and sees plain XML.
std::string content_types_xml(size_t sheets) {
  std::string out = fmt::format(R"({}<Types xmlns="{}">)", kXmlDeclaration, kNsContentTypes);
  out += R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
         R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)";
  for (size_t i = 1; i <= sheets; ++i)
    out += fmt::format(
        R"(<Override PartName="/xl/worksheets/sheet{}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)",
        i);
  out += R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
         R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
         "</Types>";
  return out;
}

std::string workbook_xml(const std::vector<std::string>& names) {
  std::string out =
      fmt::format(R"({}<workbook xmlns="{}" xmlns:r="{}"><sheets>)", kXmlDeclaration, kNsSheetMain, kNsOfficeRelationships);
  // The name is escaped because assign_sheet_names lets characters such as an ampersand through.
  // The id must be the one workbook_relationships_xml gives the same sheet.
  for (size_t i = 0; i < names.size(); ++i)
    out += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", escape_xml(names[i]), i + 1, i + 1);
  out += "</sheets></workbook>";
  return out;
}

std::string workbook_relationships_xml(size_t sheets) {
  std::string out = fmt::format(R"({}<Relationships xmlns="{}">)", kXmlDeclaration, kNsPackageRelationships);
  for (size_t i = 1; i <= sheets; ++i)
    out += relationship_xml(fmt::format("rId{}", i), kRelWorksheet, fmt::format("worksheets/sheet{}.xml", i));
  // An id without a number can't clash with the numbered ids of the sheets.
  out += relationship_xml("rIdStyles", kRelStyles, "styles.xml");
  out += "</Relationships>";
  return out;
}

// Cells refer to cellXfs by index: 0 is plain and 1 uses the bold font, so a new format belongs
// after these two. Excel reserves the first two fills for none and gray125. Each count attribute
// has to change with its list.
std::string styles_xml() {
  return fmt::format(
      R"({}<styleSheet xmlns="{}">)"
      R"(<fonts count="2"><font><sz val="11"/><name val="Aptos"/><family val="2"/></font>)"
      R"(<font><b/><sz val="11"/><name val="Aptos"/><family val="2"/></font></fonts>)"
      R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
      R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
      R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
      R"(<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
      R"(<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs>)"
      R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
      R"(</styleSheet>)",
      kXmlDeclaration, kNsSheetMain);
}

// Appends one cell; `text` is the cell text when the caller has it already.
void append_cell(std::string& out, size_t row, size_t column, const Json& value, const std::string* text) {
  auto to = std::back_inserter(out);
  const std::string letters = column_letters(column);
  // Row numbers start at 1, and row 1 is the header, which takes the bold format at index 1 of
  // cellXfs.
  const char* style = row == 1 ? R"( s="1")" : "";
  // A null still gets its element, so an empty header cell keeps its style.
  if (value.is_null()) {
    fmt::format_to(to, R"(<c r="{}{}"{}/>)", letters, row, style);
  } else if (value.is_boolean()) {
    fmt::format_to(to, R"(<c r="{}{}" t="b"{}><v>{}</v></c>)", letters, row, style, value.get<bool>() ? "1" : "0");
  } else if (value.is_number()) {
    fmt::format_to(to, R"(<c r="{}{}"{}><v>{}</v></c>)", letters, row, style, json_number_text(value));
  } else {
    // Strings, arrays and objects end here. With a text from the caller, own stays empty and
    // nothing is printed twice.
    const std::string own = text ? std::string() : xlsx_cell_text(value);
    const std::string& full = text ? *text : own;
    fmt::format_to(to, R"(<c r="{}{}" t="inlineStr"{}><is><t xml:space="preserve">)", letters, row, style);
    // A text of at most 32,000 bytes can't hold more characters than that, so it is used whole.
    // The cut comes before the escaping, so it can't split an escape sequence.
    out += escape_xml(full.size() > kMaxCellChars ? utf8_prefix(full, kMaxCellChars) : full);
    out += "</t></is></c>";
  }
}

// Serves to measure the data: check_xlsx_limits takes the size of the result and drops the text.
Result<std::string> sheets_as_json(const std::vector<SpreadsheetSheet>& sheets) {
  // Keys in the order name, rows; values inside the rows as the JSON writer prints them.
  std::string out = "[";
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (i) out.push_back(',');
    QY_TRY(name, compact_json_text(Json(sheets[i].name)));
    QY_TRY(rows, compact_json_text(sheets[i].rows));
    out += R"({"name":)" + name + R"(,"rows":)" + rows + "}";
  }
  out += "]";
  return out;
}

}  // namespace

// Gives each sheet a name that Excel accepts and that no earlier sheet has, in the order of the
// input. Each name is cleaned, cut and trimmed, then numbered if it is taken: "Data" and "data"
// become "Data" and "data (2)".
std::vector<std::string> assign_sheet_names(const std::vector<std::string>& requested) {
  std::vector<std::string> assigned;
  std::vector<std::string> lowered;
  for (size_t i = 0; i < requested.size(); ++i) {
    std::u32string name;
    for (char32_t c : code_points(requested[i])) {
      // Each source character yields exactly one output character, so the limit can be tested
      // before the replacement.
      if (name.size() == kMaxSheetNameChars) break;
      switch (c) {
        case U'*': case U'/': case U':': case U'?': case U'[': case U'\\': case U']': name.push_back(U'_'); break;
        default: name.push_back(c);
      }
    }
    // b and e close in on the part to keep; a name made up of quotes or of spaces ends with b
    // equal to e and so an empty base.
    size_t b = 0, e = name.size();
    while (b < e && name[b] == U'\'') ++b;
    while (e > b && name[e - 1] == U'\'') --e;
    while (b < e && is_unicode_space(name[b])) ++b;
    while (e > b && is_unicode_space(name[e - 1])) --e;
    std::u32string base = name.substr(b, e - b);
    // An empty name takes its position: the third sheet becomes "Sheet3". That text also becomes
    // the base, so a number can still follow it when another sheet already has the name.
    std::string candidate = base.empty() ? fmt::format("Sheet{}", i + 1) : utf8_of(base);
    if (base.empty()) base = code_points(candidate);
    // Excel treats names that differ in case as equal, so the comparison uses names with their
    // ASCII letters lowered.
    auto taken = [&](const std::string& c) {
      return std::find(lowered.begin(), lowered.end(), to_lower_ascii(c)) != lowered.end();
    };
    // Each k gives a different candidate, so the loop ends after at most one try more than there
    // are names assigned.
    for (size_t k = 2; taken(candidate); ++k) {
      const std::string suffix = fmt::format(" ({})", k);
      // The suffix is plain ASCII, so its bytes are its characters. For " (2)" that is 4, and a
      // base of 31 characters is cut to 27 to stay within the limit.
      const size_t suffix_chars = suffix.size();
      if (suffix_chars >= kMaxSheetNameChars)
        candidate = suffix;
      else
        candidate = utf8_of(std::u32string_view(base).substr(0, kMaxSheetNameChars - suffix_chars)) + suffix;
    }
    lowered.push_back(to_lower_ascii(candidate));
    assigned.push_back(std::move(candidate));
  }
  return assigned;
}

// Column numbers start at 1; 0 gives an empty string.
std::string column_letters(size_t column) {
  std::string out;
  while (column > 0) {
    // The letters have no zero digit, so one is taken off before each division. 28 becomes 27,
    // which gives B and leaves 1; that becomes 0, which gives A, so the result is AB. 26 becomes
    // 25 and gives Z alone.
    --column;
    out.insert(out.begin(), static_cast<char>('A' + column % 26));
    column /= 26;
  }
  return out;
}

// The text of a value as used for column widths and for text cells. An array or object that can't
// be printed as JSON gives an empty text rather than an error.
std::string xlsx_cell_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return json_number_text(value);
  if (value.is_string()) return value.get<std::string>();
  return compact_json_text(value).value_or(std::string());
}

// Without a text from the caller, append_cell works it out from the value.
std::string write_xlsx_cell(size_t row, size_t column, const Json& value) {
  std::string out;
  append_cell(out, row, column, value, nullptr);
  return out;
}

// A value that is not an array gives a row element without cells.
std::string write_xlsx_row(size_t row, const Json& cells) {
  std::string out = fmt::format(R"(<row r="{}">)", row);
  if (cells.is_array()) {
    size_t column = 0;
    for (const Json& v : cells) append_cell(out, row, ++column, v, nullptr);
  }
  out += "</row>";
  return out;
}

// The rows are built first, into their own string, because the widths come from the cells while
// the schema wants the column list ahead of the row data.
std::string write_sheet_xml(const Json& rows_value) {
  const Json& rows = rows_of(rows_value);
  const size_t columns = column_count(rows);
  std::vector<size_t> widths(columns, kMinColumnWidth);
  std::string data = "<sheetData>";
  size_t r = 0;
  for (const Json& row : rows) {
    // Counts rows that are not arrays too, so the rows after them keep their numbers.
    ++r;
    fmt::format_to(std::back_inserter(data), R"(<row r="{}">)", r);
    if (row.is_array()) {
      size_t c = 0;
      for (const Json& v : row) {
        ++c;
        // These are the values that append_cell writes as text; the others have a form of their
        // own and get no text passed.
        const bool textual = v.is_string() || v.is_array() || v.is_object();
        const std::string text = v.is_string() ? std::string() : xlsx_cell_text(v);
        // Refers to the string inside the JSON value, so a long cell is not copied just to be
        // measured.
        const std::string& shown = v.is_string() ? v.get_ref<const std::string&>() : text;
        // The last test keeps the index within widths: cells past the capped column count are
        // written but have no width.
        if (r <= kMaxTotalRows && c <= kMaxRowCells && c <= columns) {
          // The length is held between 4 and 40, plus 2 for padding, and the column keeps the
          // largest. 5 characters ask for 7 and leave the minimum of 10, 12 ask for 14, and 50 ask
          // for 42.
          const size_t request = std::min<size_t>(std::max<size_t>(utf8_length(shown), 4), 40) + 2;
          widths[c - 1] = std::max(widths[c - 1], request);
        }
        append_cell(data, r, c, v, textual ? &shown : nullptr);
      }
    }
    data += "</row>";
  }
  data += "</sheetData>";

  std::string out = fmt::format(R"({}<worksheet xmlns="{}">)", kXmlDeclaration, kNsSheetMain);
  // The header is frozen if at least one row follows it; with a single row there is nothing to
  // scroll.
  if (rows.size() >= 2)
    out += R"(<sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews>)";
  else
    out += R"(<sheetViews><sheetView workbookViewId="0"/></sheetViews>)";
  if (columns > 0) {
    out += "<cols>";
    for (size_t c = 1; c <= columns; ++c)
      out += fmt::format(R"(<col min="{0}" max="{0}" width="{1}" customWidth="1"/>)", c, widths[c - 1]);
    out += "</cols>";
  }
  out += data;
  // The filter spans the header and the data, so 3 columns and 5 rows give A1:C5. The schema
  // places it after the row data.
  if (rows.size() >= 2 && columns > 0)
    out += fmt::format(R"(<autoFilter ref="A1:{}{}"/>)", column_letters(columns), rows.size());
  out += "</worksheet>";
  return out;
}

// The first limit broken decides the message, so the order of the tests matters to the user.
Status check_xlsx_limits(const std::vector<SpreadsheetSheet>& sheets) {
  // The size covers the names, keys and brackets as well as the cells. An empty list prints as two
  // bytes and so reaches the test for a missing sheet.
  auto data = sheets_as_json(sheets);
  if (!data) return fail(std::move(data).error().with_prefix("读取 Excel 数据失败："));
  if (data->size() > kMaxSheetDataBytes) return fail(Error::invalid_arguments("Excel 数据不能超过 2 MB"));
  if (sheets.empty()) return fail(Error::invalid_arguments("Excel 文件至少需要一个工作表"));
  if (sheets.size() > kMaxSheets) return fail(Error::invalid_arguments("Excel 文件最多支持 20 个工作表"));
  // Summed over all the sheets, with rows that are not arrays included.
  size_t total = 0;
  for (const auto& s : sheets) total += rows_of(s.rows).size();
  if (total > kMaxTotalRows) return fail(Error::invalid_arguments("Excel 文件合计最多支持 20000 行"));
  for (const auto& s : sheets)
    for (const Json& row : rows_of(s.rows))
      if (row.is_array() && row.size() > kMaxRowCells)
        return fail(Error::invalid_arguments("Excel 文件每行最多支持 100 列"));
  return {};
}

// Does not check the limits. Its parts, names and order mirror write_sheets, so a part added to
// one belongs in the other too.
std::vector<PackagePart> xlsx_parts(const std::vector<SpreadsheetSheet>& sheets, int64_t created_unix_ns) {
  std::vector<std::string> requested;
  for (const auto& s : sheets) requested.push_back(s.name);
  const std::vector<std::string> names = assign_sheet_names(requested);
  std::vector<PackagePart> parts;
  parts.push_back({"[Content_Types].xml", content_types_xml(sheets.size())});
  parts.push_back({"_rels/.rels", package_relationships_xml("xl/workbook.xml")});
  parts.push_back({"xl/workbook.xml", workbook_xml(names)});
  parts.push_back({"xl/_rels/workbook.xml.rels", workbook_relationships_xml(sheets.size())});
  parts.push_back({"xl/styles.xml", styles_xml()});
  for (size_t i = 0; i < sheets.size(); ++i)
    parts.push_back({fmt::format("xl/worksheets/sheet{}.xml", i + 1), write_sheet_xml(sheets[i].rows)});
  parts.push_back({"docProps/core.xml", core_properties_xml(nullptr, created_unix_ns)});
  parts.push_back({"docProps/app.xml", app_properties_xml()});
  return parts;
}

namespace {

// The parts in order; each worksheet is built and compressed in turn, so at most one sheet's
// text is held at once.
Status write_sheets(ZipWriter& zip, const std::vector<SpreadsheetSheet>& sheets, const WallClock& clock) {
  // Read once, so the entry times and the creation time in the core properties come from the same
  // instant.
  const int64_t now = clock();
  const ZipTime when = zip_time_from_unix_ns(now);
  std::vector<std::string> requested;
  for (const auto& s : sheets) requested.push_back(s.name);
  const std::vector<std::string> names = assign_sheet_names(requested);
  QY_CHECK(write_zip_entry(zip, "[Content_Types].xml", content_types_xml(sheets.size()), when));
  QY_CHECK(write_zip_entry(zip, "_rels/.rels", package_relationships_xml("xl/workbook.xml"), when));
  QY_CHECK(write_zip_entry(zip, "xl/workbook.xml", workbook_xml(names), when));
  QY_CHECK(write_zip_entry(zip, "xl/_rels/workbook.xml.rels", workbook_relationships_xml(sheets.size()), when));
  QY_CHECK(write_zip_entry(zip, "xl/styles.xml", styles_xml(), when));
  for (size_t i = 0; i < sheets.size(); ++i)
    QY_CHECK(write_zip_entry(zip, fmt::format("xl/worksheets/sheet{}.xml", i + 1), write_sheet_xml(sheets[i].rows), when));
  QY_CHECK(write_zip_entry(zip, "docProps/core.xml", core_properties_xml(nullptr, now), when));
  QY_CHECK(write_zip_entry(zip, "docProps/app.xml", app_properties_xml(), when));
  return {};
}

}  // namespace

Status write_xlsx_file(const std::filesystem::path& path, const std::vector<SpreadsheetSheet>& sheets,
                       const WallClock& clock) {
  // Comes before the package is started, so refused data never gets as far as the file at path.
  QY_CHECK(check_xlsx_limits(sheets));
  return write_package_file(path, {"创建 Excel 文件失败：", "完成 Excel 文件失败："},
                            [&](ZipWriter& zip) { return write_sheets(zip, sheets, clock); });
}

}  // namespace quillory::chat_files
