// Facts about this installation for diagnostic reports.
#pragma once

#include <optional>
#include <string>

#include "common/codec.h"

namespace qel::commands::get_installation_diagnostics {

struct InstallationDiagnostics {
  // Empty means that no id is given; the record below accepts that.
  std::optional<std::string> installation_id;
  std::string version;
  bool debug_reporting_enabled = true;
  bool operator==(const InstallationDiagnostics&) const = default;
};

// Ties each field to its camelCase name in the exchanged form. Only installationId may be missing,
// so the other two have to be present when a value is read.
constexpr auto qel_record(codec::tag<InstallationDiagnostics>) {
  using namespace codec;
  using M = InstallationDiagnostics;
  return record<M>("InstallationDiagnostics", optional("installationId", &M::installation_id),
                   required("version", &M::version), required("debugReportingEnabled", &M::debug_reporting_enabled));
}

}  // namespace qel::commands::get_installation_diagnostics
