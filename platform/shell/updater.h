// Signed updates: the update manifest is fetched from the configured endpoint, a newer version's
// package is downloaded (size and time capped) and installed only when its minisign signature
// verifies against the configured public key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/runtime/wait.h"
#include "platform/shell/context.h"
#include "platform/shell/shell.h"

namespace qel::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // The second line of a public-key file, or the file itself.
  static Result<MinisignPublicKey> parse(std::string_view text);
  // The updater's setting: Base64 of the whole public-key file.
  static Result<MinisignPublicKey> from_setting(std::string_view base64_file);
};

// Checks a minisign signature file (untrusted comment, signature, trusted comment, global
// signature) over `data`: key id, the signature ("Ed" over the data, "ED" over its BLAKE2b-512
// hash) and the global signature over the signature and the trusted comment.
Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_file, std::string_view data);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the public-key file
  SemVer current_version;
  std::string target = "linux-x86_64";
  std::size_t max_manifest_bytes = 1 << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A request that moves no byte for this long fails.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  // The file an update replaces; empty: the running program, as it was when the Updater was made
  // (an install renames the new file over it, and the running program's own name then changes).
  std::filesystem::path install_path;
  // Cancelling it ends every request under way and refuses later ones (the application is ending).
  std::optional<rt::CancellationToken> cancel;
};

struct UpdateInfo {
  SemVer version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // the signature file's text
  Json to_json(const SemVer& current) const;
};

// Reads an update manifest ({"version", "notes"?, "pub_date"?, "platforms": {target: {"url",
// "signature"}}}, a leading "v" of the version ignored): the update it offers when its version is
// newer than `current`, nothing when it is not. `endpoint` names the manifest in errors.
Result<std::optional<UpdateInfo>> parse_update_manifest(std::string_view body, std::string_view endpoint,
                                                        const SemVer& current, std::string_view target);

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // The newer version the manifest offers, or nothing when it offers none newer.
  Result<std::optional<UpdateInfo>> check() const;
  // The package's bytes, once their signature verifies.
  Result<std::string> download(const UpdateInfo& update) const;
  // Replaces the install path with verified bytes (written beside it, then renamed over it).
  Status install(const std::string& package) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Result<std::string> fetch(const std::string& url, std::size_t cap) const;
  UpdaterSettings settings_;
  std::filesystem::path install_path_;  // empty when the running program could not be found
};

// Registers "plugin:updater|check", "|download", "|install" and "|download_and_install"; each runs
// as a task. download and install act on the update found by the last check. The shell's closing()
// ends their requests (unless `settings` bring a token of their own).
void install_updater_plugin(Shell& shell, UpdaterSettings settings);

// The updater settings of the application's configuration.
Result<UpdaterSettings> updater_settings_from(const ApplicationContext& context);

}  // namespace qel::shell
