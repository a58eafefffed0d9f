// Text inside content controls (block, row, cell and inline), tracked insertions and moves, smart
// tags, custom XML and bidirectional wrappers belongs to the document as if it stood in place.
// The WordprocessingML readers keep such wrappers as captured markup (or pass over them inside
// tables), so before a part is read its wrapper tags are taken out and their properties dropped;
// the content between them stays byte for byte. Deleted text (w:del, w:moveFrom) is untouched and
// stays out of the conversion.
#pragma once

#include <string>
#include <string_view>

namespace wordlet_md {

// The part with the wrapper tags removed; the input unchanged when it is not well-formed XML (the
// reader then reports the fault itself).
std::string unwrap_wrapped_content(std::string_view part_xml);
// The same, taking the part's text: one without wrappers is handed back as it is, not copied.
std::string unwrap_wrapped_content(std::string&& part_xml);

}  // namespace wordlet_md
