// Owning handles over FreeType: one library instance per user, faces parsed from shared bytes.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <vector>

#include "common/result.h"

namespace wordlet_layout::freetype {

struct LibraryDeleter {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using Library = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter>;
using Face = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;

// A new FreeType instance, or none when FreeType cannot start.
Library make_library();

// FreeType's description of an error code.
std::string error_text(FT_Error error);

// Parses face `index` of `bytes`; the bytes must outlive the face. Fails with FreeType's
// description of the fault as the error message.
qel::Result<Face> open_face(FT_Library lib, std::span<const uint8_t> bytes, uint32_t index);

}  // namespace wordlet_layout::freetype
