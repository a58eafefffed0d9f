// The interface's settings document, kept whole as one JSON value.
#pragma once

#include "common/codec.h"

namespace qel::commands::get_settings {

struct Settings {
  json::Value json;  // any value, null included; its shape is the interface's own
  bool operator==(const Settings&) const = default;
};

constexpr auto qel_record(codec::tag<Settings>) {
  using namespace codec;
  return record<Settings>("Settings", required("json", &Settings::json));
}

}  // namespace qel::commands::get_settings
