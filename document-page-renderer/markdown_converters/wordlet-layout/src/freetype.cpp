/*
 * Starts FreeType, parses font faces out of memory and words FreeType's failures. open_face
 * borrows the library handle and the bytes, and error_text supplies its messages from a table
 * built at compile time.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/src/freetype.h"

#include <string_view>

namespace wordlet_layout::freetype {

namespace {

struct ErrorEntry {
  int code;
  const char* text;
};

#undef FTERRORS_H_
// Including FT_ERRORS_H with these macros set expands its list into initializers, ended by the
// null text that stops error_text.
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST \
  { 0, nullptr }          \
  }                       \
  ;
const ErrorEntry kErrors[] =
#include FT_ERRORS_H

}  // namespace

Library make_library() {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return nullptr;
  return Library(lib);
}

std::string error_text(FT_Error error) {
  for (const ErrorEntry* e = kErrors; e->text != nullptr; ++e) {
    if (e->code == error) return e->text;
  }
  return "error " + std::to_string(error);
}

qel::Result<Face> open_face(FT_Library lib, std::span<const uint8_t> bytes, uint32_t index) {
  if (lib == nullptr) return qel::Err("FreeType is not available");
  // A larger index could turn negative in a 32-bit FT_Long, which FreeType takes as a query.
  if (index > 0x7fffffffu) return qel::Err(error_text(FT_Err_Invalid_Argument));
  FT_Face face = nullptr;
  const FT_Error err = FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()),
                                          static_cast<FT_Long>(index), &face);
  if (err != 0) return qel::Err(error_text(err));
  return Face(face);
}

}  // namespace wordlet_layout::freetype
