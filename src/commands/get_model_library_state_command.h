// A model whose local state the model library is asked for.
#pragma once

#include <string>

#include "common/codec.h"
#include "qel-objects/src/model.h"

namespace qel::commands::get_model_library_state_command {

struct ModelLibraryStateInput {
  std::string id;
  qel_objects::model::ModelDownloadEntry download_entry;
  bool operator==(const ModelLibraryStateInput&) const = default;
};

constexpr auto qel_record(codec::tag<ModelLibraryStateInput>) {
  using namespace codec;
  using M = ModelLibraryStateInput;
  return record<M>("ModelLibraryStateInput", required("id", &M::id), required("downloadEntry", &M::download_entry));
}

}  // namespace qel::commands::get_model_library_state_command
