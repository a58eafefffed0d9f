// A model whose local state the model library is asked for.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

namespace qel::commands::get_model_library_state_command {

// The local state of one model: its files and the model engine's view of it.
struct ModelLibraryStateEntry {
  std::string model_id;
  bool downloaded = false;
  bool loaded = false;
  std::string loading_status;
  std::optional<std::vector<std::string>> attributes;
  bool operator==(const ModelLibraryStateEntry&) const = default;
};

constexpr auto qel_record(codec::tag<ModelLibraryStateEntry>) {
  using namespace codec;
  using M = ModelLibraryStateEntry;
  return record<M>("ModelLibraryStateEntry", required("modelId", &M::model_id),
                   required("downloaded", &M::downloaded), required("loaded", &M::loaded),
                   required("loadingStatus", &M::loading_status), optional("attributes", &M::attributes));
}

}  // namespace qel::commands::get_model_library_state_command
