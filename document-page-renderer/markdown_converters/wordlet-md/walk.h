// The document walk: the loaded DOCX body becomes the converter's block list (headings, paragraphs,
// list items, quotations, code blocks, tables, images; the text boxes anchored in a paragraph
// after it), followed by the definitions of the notes that the text refers to. Never fails.
#pragma once

#include <optional>
#include <string>

#include "document-page-renderer/markdown_converters/wordlet-md/records.h"

namespace wordlet_md {

MdDocument walk_document(const DocxDocument& document);
// The style's name, or its id when the style is unknown or unnamed; nothing without an id.
std::optional<std::string> paragraph_style_name(const std::optional<std::string>& style_id,
                                                const wordlet_oxml::Styles& styles);

}  // namespace wordlet_md
