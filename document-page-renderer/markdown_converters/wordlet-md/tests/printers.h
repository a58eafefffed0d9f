// Readable test output for the converter's model.
#pragma once

#include <ostream>

#include "document-page-renderer/markdown_converters/wordlet-md/records.h"

namespace wordlet_md {

void PrintTo(const MdImage& image, std::ostream* os);
void PrintTo(const MdInline& item, std::ostream* os);
void PrintTo(const MdBlock& block, std::ostream* os);

}  // namespace wordlet_md
