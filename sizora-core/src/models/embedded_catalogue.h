// The built-in catalogue as compiled into the program: one raw deflate stream (RFC 1951) of the
// JSON text in sizora-core/data/hf_models.json, made at build time by tools/embed_catalogue.cpp.
#pragma once

#include <cstddef>
#include <span>

namespace qel::sizora::models {

std::span<const unsigned char> embedded_catalogue_deflate();
// Length of the text the stream inflates to.
size_t embedded_catalogue_text_size();

}  // namespace qel::sizora::models
