#pragma once
// What the DOCX and XLSX packages share: the namespaces and relationship types, the package
// property parts, and adding one part to the package with the writers' failure texts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "chat/files/document_file.h"
#include "chat/files/document_text.h"
#include "chat/files/zip_writer.h"
#include "support/result.h"

namespace quillory::chat_files {

inline constexpr const char* kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
inline constexpr const char* kNsContentTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr const char* kNsPackageRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* kNsCoreProperties =
    "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
inline constexpr const char* kNsExtendedProperties =
    "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties";
inline constexpr const char* kNsWordMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* kNsSheetMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kNsOfficeRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* kNsDublinCore = "http://purl.org/dc/elements/1.1/";
inline constexpr const char* kNsDcmiTerms = "http://purl.org/dc/terms/";
inline constexpr const char* kNsXmlSchemaInstance = "http://www.w3.org/2001/XMLSchema-instance";

inline constexpr const char* kRelOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
inline constexpr const char* kRelCoreProperties =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
inline constexpr const char* kRelExtendedProperties =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties";
inline constexpr const char* kRelStyles = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
inline constexpr const char* kRelWorksheet =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

// One part of a package: its name in the ZIP and its XML.
struct PackagePart {
  std::string name;
  std::string xml;
};

// One Relationship element.
std::string relationship_xml(std::string_view id, std::string_view type, std::string_view target);
// `_rels/.rels`: the main part, then the two property parts.
std::string package_relationships_xml(std::string_view main_part);
// `docProps/core.xml`; the title element only when `escaped_title` is given.
std::string core_properties_xml(const std::string* escaped_title, int64_t created_unix_ns);
// `docProps/app.xml`.
std::string app_properties_xml();

// Writes the package file whole (a temporary sibling that then replaces it, 0666 before the
// umask): `add_parts` adds the parts in order, then the ZIP's end is written. `texts.finish` also
// leads a failure of that end.
Status write_package_file(const std::filesystem::path& path, const DocumentFileTexts& texts,
                          const std::function<Status(ZipWriter&)>& add_parts);

// Adds one part: "创建文件内容失败：{}" when the entry cannot start, "写入文件内容失败：{}" when its
// bytes cannot be written.
Status write_zip_entry(ZipWriter& zip, std::string_view name, std::string_view data, ZipTime when);

}  // namespace quillory::chat_files
