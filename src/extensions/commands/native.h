// Native helpers of extensions: which binary serves a function on this machine, whether the
// declared binary files of a folder are there, and the call of one function: a new child process
// per call, one JSON request on its standard input, one JSON response on its standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/runtime/wait.h"
#include "src/extensions/commands/approvals.h"
#include "src/extensions/extension_manager.h"
#include "src/extensions/manifest.h"

namespace qel::extensions::commands::native {

// The first binary, in manifest order, that lists `function` and runs on this machine; null when
// none does.
const ExtensionNativeBinary* find_native_binary(const std::vector<ExtensionNativeBinary>& binaries,
                                                std::string_view function);

// The problems of the binaries that run on this machine, in binary order: a declared file that is
// missing or is not a regular file (links followed). Texts carry the path as declared. Logs each
// step under "extensions::validation".
std::vector<std::string> validate_native_assets(const std::filesystem::path& content_dir,
                                                const ExtensionManifest& manifest);

inline constexpr std::string_view kNativeProtocol = "stdio-json-v1";
inline constexpr std::string_view kStopServerFunction = "qeldp.stop_server";

// Each output stream of a call is collected up to this many bytes.
inline constexpr uint64_t kMaxNativeOutput = 64ull << 20;

struct NativeCallOptions {
  // The deadline of a call: 60 seconds on this clock, from the start of the request's write.
  const rt::Clock* clock = &rt::system_clock();
};

// The canonical program path of a binary: `relative` joined to `root` must exist, stay inside
// the canonical root once links are followed, and be a regular file. Errors: "native binary does
// not exist: …", "canonicalize root failed: …", "canonicalize binary failed: …", "native binary
// path traversal blocked", "native binary path is not a file: …".
Result<std::filesystem::path> resolve_native_binary_path(const std::filesystem::path& root, std::string_view relative);

// One call of `function`: the binary is started (with its `args`, working folder `root`, the
// program's environment) as a child that is not tied to the program, sent
// {"args","function","protocol"} and its input closed; both output streams are collected while it
// runs. At the deadline the child itself is killed and reaped (whatever it detached on purpose
// lives on) and the call fails with "native function '<function>' timed out after 60 seconds".
// Answers the response's "result" when "ok" is true (null when absent), the response's "error"
// text when "ok" is false ("native function returned an unknown error" when it is no text), and
// the whole response otherwise. Other errors: "failed to spawn native binary '<id>' at '<path>':
// …", "failed writing request to native binary '<id>': …", "native process failed: …", "native
// process output exceeds 64 MiB", "native process exited with status exit code: N[: <stderr>]"
// (or "signal: N"), "native response is not valid JSON (<reason>): <stdout>". Start and end go to
// the structured log (target "extensions::native") and the log buffer ("side": "native-host"),
// the output lines to standard error, the structured log and the log buffer ("side": "native").
Result<json::Value> invoke_native_binary(std::string_view extension_id, const std::filesystem::path& root,
                                         const ExtensionNativeBinary& binary, std::string_view function,
                                         const json::Value& args, const NativeCallOptions& options = {});

// The command behind `extension_invoke_native`: the installed extension (copied under the read
// lock), its "native_code" permission, its native section, the binary for `function` on this
// machine and its protocol, then the user's approval of its native code, then the call. Errors:
// "extension not found: <id>", "extension '<id>' does not have 'native_code' permission", "native
// configuration is missing in extension manifest", "native function '<function>' is not available
// for this platform", "unsupported native protocol '<protocol>'; expected 'stdio-json-v1'", "native
// code of extension '<id>' was not approved by the user", or the call's text.
Result<json::Value> invoke_extension_native(app::ExtensionManagerState& manager, std::string_view extension_id,
                                            std::string_view function, const json::Value& args,
                                            const NativeCallOptions& options = {});

// Uninstalls an extension: when its native code is approved and declares "qeldp.stop_server" for
// this machine, that function is called first with {"source":"uninstall_extension"} (its answer
// ignored); then its entry is removed from the `extensions` folder (a developer mount's source
// folder is untouched), its approval withdrawn and the installed set rescanned. One at a time with
// the installs of the id. Errors: "extension manager root is not initialized", "extension not
// found: <id>", "failed to stop native process before uninstall for extension '<id>': …" (nothing
// removed), the removal's text (the set is rescanned all the same, so it matches what is left on
// disk), the rescan's text.
Status stop_native_process_for_uninstall(app::ExtensionManagerState& manager, std::string_view extension_id,
                                         RequestedBy requested_by, const NativeCallOptions& options = {});

}  // namespace qel::extensions::commands::native
