// The application context the shell is started with: configuration, package description, window
// icon, runtime authority and interface assets.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/access.h"
#include "platform/shell/assets.h"
#include "platform/shell/config.h"

namespace qel::shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, without the "-"
  std::string build;  // build metadata, without the "+"

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  // Precedence order; build metadata plays no part.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

struct PackageDescription {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct Icon {
  const std::uint8_t* rgba;  // width * height * 4 bytes, straight alpha
  std::uint32_t width;
  std::uint32_t height;
};

// The 32 x 32 product icon, in read-only data.
Icon default_window_icon();

struct ApplicationContext {
  ApplicationConfig config;
  PackageDescription package;
  std::optional<Icon> app_icon;
  Icon window_icon;
  std::unique_ptr<RuntimeAuthority> authority;
  std::unique_ptr<AssetProvider> assets;
};

Result<ApplicationContext> build_application_context(InterfaceAssets assets);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs a context builder on a thread of its own with an 8 MiB stack and waits for it. Errors:
// "unable to create thread with 8MiB stack: ..." or "generated context panicked during creation: ...".
Result<ApplicationContext> build_context_on_thread(std::function<Result<ApplicationContext>()> build);

// As above; on failure writes the error as one line on standard error and ends the process with
// exit code 101.
ApplicationContext context_or_exit(std::function<Result<ApplicationContext>()> build);

}  // namespace qel::shell
