/*
 * Formats the XML parts that both package kinds carry and joins the ZIP writer to the atomic
 * document write. Text handed to these functions goes into the XML as it is, so it must already be
 * escaped. Within a package the caller's entries come first and the ZIP's end last, and a failure
 * on the way is returned as a failure of the whole write.
 */
#include "chat/files/office_package.h"

#include <fmt/format.h>

namespace quillory::chat_files {

std::string relationship_xml(std::string_view id, std::string_view type, std::string_view target) {
  return fmt::format(R"(<Relationship Id="{}" Type="{}" Target="{}"/>)", id, type, target);
}

std::string package_relationships_xml(std::string_view main_part) {
  // Ids need to be unique only within one relationships part, so rId1 can occur again in another.
  return fmt::format(R"({}<Relationships xmlns="{}">{}{}{}</Relationships>)", kXmlDeclaration, kNsPackageRelationships,
                     relationship_xml("rId1", kRelOfficeDocument, main_part),
                     relationship_xml("rId2", kRelCoreProperties, "docProps/core.xml"),
                     relationship_xml("rId3", kRelExtendedProperties, "docProps/app.xml"));
}

std::string core_properties_xml(const std::string* escaped_title, int64_t created_unix_ns) {
  std::string out = fmt::format(R"({}<cp:coreProperties xmlns:cp="{}" xmlns:dc="{}" xmlns:dcterms="{}" xmlns:xsi="{}">)",
                                kXmlDeclaration, kNsCoreProperties, kNsDublinCore, kNsDcmiTerms, kNsXmlSchemaInstance);
  // A null title leaves the element out, while an empty one still writes an empty element.
  if (escaped_title) out += "<dc:title>" + *escaped_title + "</dc:title>";
  out += "<dc:creator>Quillory AI</dc:creator>";
  out += R"(<dcterms:created xsi:type="dcterms:W3CDTF">)" + rfc3339_utc(created_unix_ns) + "</dcterms:created>";
  out += "</cp:coreProperties>";
  return out;
}

std::string app_properties_xml() {
  return fmt::format(R"({}<Properties xmlns="{}"><Application>Quillory</Application></Properties>)", kXmlDeclaration,
                     kNsExtendedProperties);
}

Status write_package_file(const std::filesystem::path& path, const DocumentFileTexts& texts,
                          const std::function<Status(ZipWriter&)>& add_parts) {
  return write_document_file(path, texts, [&](int fd) -> Status {
    ZipWriter zip(fd);
    // A failure returns before finish, so the error of the entry is what the caller sees.
    QY_CHECK(add_parts(zip));
    // The prefix is added here because write_document_file passes failures from inside its writer
    // through without one.
    if (auto done = zip.finish(); !done) return fail(std::move(done).error().with_prefix(texts.finish));
    return {};
  });
}

Status write_zip_entry(ZipWriter& zip, std::string_view name, std::string_view data, ZipTime when) {
  auto added = zip.add(name, data, when);
  if (added) return {};
  const auto& e = added.error();
  // The kind tells an entry that could not start from one whose bytes could not be written.
  if (e.kind == ZipWriter::EntryFailure::StartFailed) return fail(e.error.with_prefix("创建文件内容失败："));
  return fail(e.error.with_prefix("写入文件内容失败："));
}

}  // namespace quillory::chat_files
