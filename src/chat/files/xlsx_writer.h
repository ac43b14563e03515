#pragma once
// The Excel workbook of a chat file: SpreadsheetML with inline strings, a bold header row that
// is frozen with an auto filter when data follows it, and column widths from the cell texts.
#include <filesystem>
#include <string>
#include <vector>

#include "chat/files/document_text.h"
#include "chat/files/office_package.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::chat_files {

struct SpreadsheetSheet {
  std::string name;
  Json rows;  // an array of arrays of JSON values
};

inline constexpr size_t kMaxSheetDataBytes = 2'000'000;
inline constexpr size_t kMaxSheets = 20;
inline constexpr size_t kMaxTotalRows = 20'000;
inline constexpr size_t kMaxRowCells = 100;
inline constexpr size_t kMaxCellChars = 32'000;

std::vector<std::string> assign_sheet_names(const std::vector<std::string>& requested);
std::string column_letters(size_t column);
std::string xlsx_cell_text(const Json& value);
std::string write_xlsx_cell(size_t row, size_t column, const Json& value);
std::string write_xlsx_row(size_t row, const Json& cells);
std::string write_sheet_xml(const Json& rows);

// The limits of the workbook, in their order, with their texts.
Status check_xlsx_limits(const std::vector<SpreadsheetSheet>& sheets);
std::vector<PackagePart> xlsx_parts(const std::vector<SpreadsheetSheet>& sheets, int64_t created_unix_ns);

Status write_xlsx_file(const std::filesystem::path& path, const std::vector<SpreadsheetSheet>& sheets,
                       const WallClock& clock);

}  // namespace quillory::chat_files
