// Text boxes: the content of w:txbxContent elements (DrawingML's wps:txbx and VML's v:textbox),
// which the WordprocessingML readers keep inside the captured markup of a run's drawing, picture or
// alternate content.
#pragma once

#include <string_view>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet/table.h"

namespace wordlet_oxml {

// The paragraphs and tables of the text boxes in one captured element, in document order. Of an
// mc:AlternateContent only the first choice (or the fallback) that holds a text box is read, as
// the others draw the same box again. A box that does not read as WordprocessingML gives nothing.
std::vector<wordlet_oxml::BlockContent> text_box_blocks(std::string_view captured_xml);

// The text boxes anchored in a paragraph's runs, in run order.
std::vector<wordlet_oxml::BlockContent> paragraph_text_boxes(const wordlet_oxml::Paragraph& paragraph);

}  // namespace wordlet_oxml
