// Fuzz target: the DOCX converter from loading to emission. The input is cut at "\x1e" into the
// main document, styles, numbering and footnotes parts of a package built in memory (no zip, so
// mutations reach the readers and the walk); a first byte of "Z" passes the rest as a zip archive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet-md/convert.h"
#include "document-page-renderer/markdown_converters/wordlet-md/unwrap.h"

namespace {

wordlet_opc::Relationship rel(std::string id, std::string_view type, std::string target,
                              std::optional<std::string> mode = std::nullopt) {
  return {std::move(id), std::string(type), std::move(target), std::move(mode)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input[0] == 'Z') {
    auto package = wordlet_opc::Package::from_bytes(input.substr(1));
    if (package.ok()) {
      auto doc = wordlet_md::load_docx_document(std::move(package).value());
      if (doc.ok()) (void)wordlet_md::convert_docx_to_markdown(doc.value(), {true, false});
    }
    return 0;
  }
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (pieces.size() < 3) {
    const size_t cut = input.find('\x1e', start);
    if (cut == std::string_view::npos) break;
    pieces.push_back(input.substr(start, cut - start));
    start = cut + 1;
  }
  pieces.push_back(input.substr(start));
  (void)wordlet_md::unwrap_wrapped_content(pieces[0]);

  wordlet_opc::Package package;
  package.package_relationships.items.push_back(rel("rId1", wordlet_opc::kOfficeDocumentType, "word/document.xml"));
  package.parts["/word/document.xml"] = std::string(pieces[0]);
  auto& rels = package.part_relationships["/word/document.xml"];
  const std::string_view kinds[] = {wordlet_md::kRelStyles, wordlet_md::kRelNumbering, wordlet_md::kRelFootnotes};
  const char* names[] = {"styles.xml", "numbering.xml", "footnotes.xml"};
  for (size_t i = 1; i < pieces.size(); ++i) {
    rels.items.push_back(rel("rIdP" + std::to_string(i), kinds[i - 1], names[i - 1]));
    package.parts["/word/" + std::string(names[i - 1])] = std::string(pieces[i]);
  }
  rels.items.push_back(rel("rIdImg", wordlet_md::kRelImage, "media/a.png"));
  rels.items.push_back(rel("rIdLink", wordlet_md::kRelHyperlink, "https://example.org/?a=1&amp;b", "External"));
  package.parts["/word/media/a.png"] = "png";
  auto doc = wordlet_md::load_docx_document(std::move(package));
  if (doc.ok()) {
    (void)wordlet_md::convert_docx_to_markdown(doc.value(), {true, true});
    (void)wordlet_md::convert_docx_to_markdown(doc.value(), {true, false});
  }
  return 0;
}
