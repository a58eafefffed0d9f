// Small operations that sit beside the views: the dashboard's two-field reply as a JSON value,
// and the hashed labels under which document names go into the in-memory log store.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"

namespace qel::high_level_objects {

// {"result": ..., "status": ...}: exactly these two members, each the field's text unchanged.
json::Value standard_reply_to_value(const qel_dashboard::StandardReply& reply);

using LabelKey = std::array<uint8_t, 32>;

// The program's label key: 32 random bytes from the operating system, made on first use and kept
// (never stored) until the program ends.
const LabelKey& document_label_key();

// 8 lower-case hex digits: the first 4 bytes of BLAKE3(key bytes followed by the name's bytes).
std::string document_name_hash(const LabelKey& key, std::string_view name);

// For each name, in order: its hash, a dot, and the name's text before its first dot.
std::vector<std::string> hashed_document_names(const LabelKey& key, const std::vector<std::string>& names);

}  // namespace qel::high_level_objects
