// The DOCX-to-Markdown converter's entry: loading what the conversion needs from an opened
// package, then the document walk, the readability heuristics and the Markdown emission.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "document-page-renderer/markdown_converters/wordlet-md/records.h"

namespace wordlet_md {

inline constexpr std::string_view kRelStyles = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
inline constexpr std::string_view kRelNumbering =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering";
inline constexpr std::string_view kRelFootnotes =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes";
inline constexpr std::string_view kRelEndnotes =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/endnotes";
inline constexpr std::string_view kRelImage = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
inline constexpr std::string_view kRelHyperlink =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";

// Takes the package over; it is released before returning.
qel::Result<DocxDocument, wordlet::MarkdownConvertError> load_docx_document(wordlet_opc::Package package);
MarkdownConversion convert_docx_to_markdown(const DocxDocument& document, const DocxMarkdownOptions& options);
// Collapses runs of blank paragraphs, removes empty images and appends "heuristics_applied".
void apply_readability_heuristics(MdDocument& document);
void remove_empty_image_blocks(std::vector<MdBlock>& blocks);

// The MIME type for a part name, by the extension after its last ".".
std::string image_content_type(std::string_view part_name);

}  // namespace wordlet_md
