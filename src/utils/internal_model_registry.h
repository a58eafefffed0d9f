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

// Stores the entry under its model id, replacing one stored there before.
void upsert_entry(InternalModelLibraryEntry entry);
// Removes the entry of the model id; nothing happens when there is none.
void remove_entry(const std::string& model_id);
// Copies of all entries, sorted by display name byte by byte (UTF-8, no case folding); entries
// with equal display names come in no defined order.
std::vector<InternalModelLibraryEntry> sorted_entries();

}  // namespace qel::internal_model_registry
