/*
 * Builds the Word package in memory as a list of named XML parts, then adds them to the ZIP in
 * that order. Each content line becomes one paragraph: it is classified, stripped of emphasis
 * markers, escaped, and given a style id that the styles part defines. Part names, content types
 * and relationship targets are separate literals that have to agree, so renaming or adding a part
 * means changing all of them.
 */
#include "chat/files/docx_writer.h"

#include <fmt/format.h>

#include "chat/files/office_package.h"

namespace quillory::chat_files {
namespace {

// Used both in the document defaults and in each text run; East Asian characters take the eastAsia
// font.
constexpr const char* kRunFonts = R"(<w:rFonts w:ascii="Aptos" w:hAnsi="Aptos" w:eastAsia="Microsoft YaHei"/>)";

// The two .rels parts are typed by their extension; the other parts have an Override under their
// absolute name.
std::string content_types_xml() {
  return fmt::format(
      R"({}<Types xmlns="{}">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
      R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
      R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
      R"(</Types>)",
      kXmlDeclaration, kNsContentTypes);
}

std::string document_relationships_xml() {
  // The target is relative to the word folder, so it resolves to word/styles.xml.
  return fmt::format(R"({}<Relationships xmlns="{}">{}</Relationships>)", kXmlDeclaration, kNsPackageRelationships,
                     relationship_xml("rId1", kRelStyles, "styles.xml"));
}

// Sizes are in half-points, so 36 is 18 pt. The id built here, such as Heading1, must equal the
// one style_of returns.
std::string heading_style(int level, int half_points) {
  return fmt::format(
      R"(<w:style w:type="paragraph" w:styleId="Heading{0}"><w:name w:val="heading {0}"/><w:basedOn w:val="Normal"/>)"
      R"(<w:rPr><w:b/><w:sz w:val="{1}"/></w:rPr></w:style>)",
      level, half_points);
}

std::string styles_xml() {
  std::string out = fmt::format(R"({}<w:styles xmlns:w="{}">)", kXmlDeclaration, kNsWordMain);
  out += "<w:docDefaults><w:rPrDefault><w:rPr>";
  out += kRunFonts;
  out += R"(<w:sz w:val="22"/></w:rPr></w:rPrDefault>)";
  // 120 twentieths of a point leave 6 pt after a paragraph; with the auto rule, 360 counts in
  // 240ths of a line and gives 1.5 lines.
  out += R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="360" w:lineRule="auto"/></w:pPr></w:pPrDefault>)";
  out += "</w:docDefaults>";
  out += R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>)";
  out += heading_style(1, 36);
  out += heading_style(2, 30);
  out += heading_style(3, 26);
  // The first line starts at 360 - 240 = 120 twentieths of a point and wrapped lines at 360, so
  // the bullet hangs to the left of its text.
  out += R"(<w:style w:type="paragraph" w:styleId="ListParagraph"><w:name w:val="List Paragraph"/>)"
         R"(<w:basedOn w:val="Normal"/><w:pPr><w:ind w:left="360" w:hanging="240"/></w:pPr></w:style>)";
  out += "</w:styles>";
  return out;
}

// A null result means no style element, which leaves the paragraph with the default style Normal.
const char* style_of(LineClass kind) {
  switch (kind) {
    case LineClass::Heading1: return "Heading1";
    case LineClass::Heading2: return "Heading2";
    case LineClass::Heading3: return "Heading3";
    case LineClass::Bullet: return "ListParagraph";
    default: return nullptr;
  }
}

}  // namespace

std::string write_docx_paragraph(std::string_view line) {
  const ClassifiedLine c = classify_line(line);
  // A blank line stays in the document as an empty paragraph.
  if (c.kind == LineClass::Blank) return "<w:p/>";
  std::string out = "<w:p>";
  if (const char* style = style_of(c.kind)) out += fmt::format(R"(<w:pPr><w:pStyle w:val="{}"/></w:pPr>)", style);
  out += "<w:r><w:rPr>";
  out += kRunFonts;
  // Without the preserve attribute, the leading spaces a body line keeps could be dropped when the
  // file is read.
  out += R"(</w:rPr><w:t xml:space="preserve">)";
  // Escaping comes last, so the markup it adds is not searched for emphasis markers.
  out += escape_xml(strip_markdown_emphasis(c.text));
  out += "</w:t></w:r></w:p>";
  return out;
}

std::string write_docx_body(std::string_view content) {
  std::string out;
  for (std::string_view line : split_document_lines(content)) out += write_docx_paragraph(line);
  return out;
}

std::vector<PackagePart> docx_parts(std::string_view title, std::string_view content, int64_t created_unix_ns) {
  std::vector<PackagePart> parts;
  parts.push_back({"[Content_Types].xml", content_types_xml()});
  parts.push_back({"_rels/.rels", package_relationships_xml("word/document.xml")});
  parts.push_back({"word/_rels/document.xml.rels", document_relationships_xml()});
  parts.push_back({"word/styles.xml", styles_xml()});
  std::string document = fmt::format(R"({}<w:document xmlns:w="{}"><w:body>)", kXmlDeclaration, kNsWordMain);
  document += write_docx_body(content);
  // The section properties must be the last child of the body. Units are twentieths of a point:
  // 11906 by 16838 is A4, and 1440 is a margin of one inch.
  document += R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
              R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr>)";
  document += "</w:body></w:document>";
  parts.push_back({"word/document.xml", std::move(document)});
  // Escaped here because core_properties_xml inserts the title as it is.
  const std::string escaped_title = escape_xml(title);
  parts.push_back({"docProps/core.xml", core_properties_xml(&escaped_title, created_unix_ns)});
  parts.push_back({"docProps/app.xml", app_properties_xml()});
  return parts;
}

Status write_docx_file(const std::filesystem::path& path, std::string_view title, std::string_view content,
                       const WallClock& clock) {
  return write_package_file(path, {"创建 Word 文件失败：", "完成 Word 文件失败："}, [&](ZipWriter& zip) -> Status {
    // Read once, so the creation time in the properties and the times of the ZIP entries come from
    // the same instant.
    const int64_t now = clock();
    const ZipTime when = zip_time_from_unix_ns(now);
    for (const PackagePart& part : docx_parts(title, content, now))
      QY_CHECK(write_zip_entry(zip, part.name, part.xml, when));
    return {};
  });
}

}  // namespace quillory::chat_files
