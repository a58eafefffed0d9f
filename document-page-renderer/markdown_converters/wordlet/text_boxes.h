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

// Text boxes inside text boxes are read this many levels deep (each level reads the captured
// markup of the one around it again). A reader holds a `TextBoxLevel` while it reads the boxes of
// one level and reads none where `TextBoxLevel::room()` is false. The levels are counted per thread.
inline constexpr int kMaxTextBoxDepth = 4;
class TextBoxLevel {
 public:
  TextBoxLevel();
  ~TextBoxLevel();
  TextBoxLevel(const TextBoxLevel&) = delete;
  TextBoxLevel& operator=(const TextBoxLevel&) = delete;
  // Whether one more level may be read.
  static bool room();
};

}  // namespace wordlet_oxml
