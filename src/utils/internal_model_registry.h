// The models the application loads for its own use (such as the OCR model), as the model
// library shows them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"

namespace qel::internal_model_registry {

struct InternalModelLibraryEntry {
  std::string model_id;
  std::string display_name;
  std::string loading_status;
  std::optional<std::vector<std::string>> attributes;
  bool operator==(const InternalModelLibraryEntry&) const = default;
};

constexpr auto qel_record(codec::tag<InternalModelLibraryEntry>) {
  using namespace codec;
  using M = InternalModelLibraryEntry;
  return record<M>("InternalModelLibraryEntry", required("modelId", &M::model_id),
                   required("displayName", &M::display_name), required("loadingStatus", &M::loading_status),
                   optional("attributes", &M::attributes));
}

// Adds or replaces the entry of its model id.
void register_entry(InternalModelLibraryEntry entry);
void remove_entry(const std::string& model_id);
// The entries in the order they were first registered.
std::vector<InternalModelLibraryEntry> entries();

}  // namespace qel::internal_model_registry
