/*
 * Keeps the record of one toolchain as a small TOML file and turns store failures into errors that
 * name that file. Saving goes from toolchain_state_path through state_to_toml to a whole-file
 * replacement; loading takes the same path, checks the encoding and hands the text to
 * state_from_toml. The two text functions must agree on the keys, and they share the name tables
 * for the spellings. Failures travel as plain strings until state_load_error or state_save_error
 * wraps them. Nothing is cached between calls, so a load reads the file again.
 */
#include "qel-model-server/src/server/toolchain/state.h"

// Both settings must come before the include to take effect. With exceptions off, toml::parse
// returns a result that has to be tested, which state_from_toml does before it touches the table.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "common/files.h"
#include "common/temporary_files.h"
#include "common/unicode.h"

namespace qel::model_server {

namespace fs = std::filesystem;

namespace {

Unexpected<std::string> text_err(std::string s) { return {std::move(s)}; }

// A state file is a few lines; anything much larger is no state file.
constexpr uint64_t kMaxStateFileBytes = 1 << 20;

// The reason alone, where the error's text begins by naming the file (the errors below name it
// once, as the path of the failure).
std::string without_prefix(std::string text, const std::string& prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// The failure as the model server reports it: the real file where it can be derived, the
// store's reason with it.
ModelServerError state_error(std::string operation, const std::string& store_error, std::string_view project,
                             std::string_view toolchain) {
  // The path is derived again from the two names, because the store's error is only text. When no
  // configuration folder can be found, the placeholder stands where the path would be.
  auto located = toolchain_state_path(project, toolchain);
  fs::path shown = located ? *located : fs::path("<path derived by the config store>");
  ModelServerError e =
      ModelServerError::file_system(std::move(operation), std::move(shown), IoError::make(IoKind::Other, store_error));
  // Sets the reason to the store's bare text, whatever file_system made of the IoError it was
  // given.
  std::get<ModelServerError::FileSystem>(e.v).reason = store_error;
  return e;
}

// The enum value is the index into these tables, so their order must follow the enum declarations.
// The first two tables are also the spellings in saved files: changing one makes existing files
// fail to load with "unknown variant".
constexpr std::array<std::string_view, 4> kStatusNames = {"Installed", "Built", "NotBuiltOrInstalled", "CustomBinPath"};
constexpr std::array<std::string_view, 5> kBackendNames = {"Cpu", "Cuda", "Rocm", "Vulkan", "Metal"};
constexpr std::array<std::string_view, 5> kBackendDisplay = {"CPU", "CUDA", "ROCm", "Vulkan", "Metal"};

// Puts a backslash before quotes and backslashes only, so a"b becomes a\"b; other characters pass
// unchanged.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string_view status_name(DrovikBuildInstallStatus s) { return kStatusNames[static_cast<size_t>(s)]; }
std::string_view backend_stored_name(ComputeBackend b) { return kBackendNames[static_cast<size_t>(b)]; }
std::string_view backend_display(ComputeBackend b) { return kBackendDisplay[static_cast<size_t>(b)]; }

// The set iterates in sorted order, so equal sets give equal text however they were filled:
// inserting -DB=2 and then -DA=1 still prints -DA=1 first.
std::string argset_debug(const ArgSet& set) {
  std::string out = "ArgSet({";
  bool first = true;
  for (const auto& a : set) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + escape(a) + "\"";
  }
  return out + "})";
}

// An empty optional leaves its key out, while status, actual_build_args and fail_count are written
// even at their defaults, because state_from_toml refuses a file without them. A default state
// becomes three lines: status = "NotBuiltOrInstalled", actual_build_args = [] and fail_count = 0.
std::string state_to_toml(const DrovikToolchainState& s) {
  toml::table t;
  if (s.repo_tag) t.insert("repo_tag", *s.repo_tag);
  t.insert("status", std::string(status_name(s.status)));
  if (s.compute_backend) t.insert("compute_backend", std::string(backend_stored_name(*s.compute_backend)));
  toml::array args;
  for (const auto& a : s.actual_build_args) args.push_back(a);
  t.insert("actual_build_args", std::move(args));
  t.insert("fail_count", static_cast<int64_t>(s.fail_count));
  // Keys in field order (a toml::table is sorted by key, so the lines are written one by one).
  // Strings are written as escaped one-line basic strings: a multi-line string would lose a line
  // break that comes first when it is read back.
  constexpr auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings &
                         ~toml::format_flags::allow_multi_line_strings;
  std::ostringstream out;
  // This list decides what is written as well as the order. A key inserted into the table above
  // but not named here would silently be missing from the file.
  for (const char* key : {"repo_tag", "status", "compute_backend", "actual_build_args", "fail_count"}) {
    if (const toml::node* n = t.get(key)) {
      out << key << " = ";
      n->visit([&](const auto& v) { out << toml::toml_formatter(v, flags); });
      out << "\n";
    }
  }
  return out.str();
}

// Stops at the first problem and returns its text, so a caller gets either a complete state or
// none. Only repo_tag and compute_backend may be absent; keys it does not know are ignored.
Result<DrovikToolchainState, std::string> state_from_toml(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return text_err(std::string(parsed.error().description()));
  const toml::table& t = parsed.table();
  DrovikToolchainState s;
  // Finds the position of an exact, case-sensitive match, so "Cuda" gives 1 and "cuda" gives
  // nothing. The position doubles as the enum value, which is why the casts below cannot leave the
  // enum's range.
  auto pick = [](std::string_view name, auto& names) -> std::optional<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
  if (const toml::node* n = t.get("repo_tag")) {
    if (!n->is_string()) return text_err(std::string("invalid type for `repo_tag`: expected a string"));
    s.repo_tag = n->as_string()->get();
  }
  const toml::node* status = t.get("status");
  if (!status) return text_err(std::string("missing field `status`"));
  if (!status->is_string()) return text_err(std::string("invalid type for `status`: expected a string"));
  auto si = pick(status->as_string()->get(), kStatusNames);
  if (!si) return text_err("unknown variant `" + status->as_string()->get() + "` for `status`");
  s.status = static_cast<DrovikBuildInstallStatus>(*si);
  if (const toml::node* n = t.get("compute_backend")) {
    if (!n->is_string()) return text_err(std::string("invalid type for `compute_backend`: expected a string"));
    auto bi = pick(n->as_string()->get(), kBackendNames);
    if (!bi) return text_err("unknown variant `" + n->as_string()->get() + "` for `compute_backend`");
    s.compute_backend = static_cast<ComputeBackend>(*bi);
  }
  const toml::node* args = t.get("actual_build_args");
  if (!args) return text_err(std::string("missing field `actual_build_args`"));
  if (!args->is_array()) return text_err(std::string("invalid type for `actual_build_args`: expected a sequence"));
  for (const auto& a : *args->as_array()) {
    if (!a.is_string()) return text_err(std::string("invalid type in `actual_build_args`: expected a string"));
    // The set drops repeated arguments and sorts the rest, so the order in the file does not
    // matter when states are compared.
    s.actual_build_args.insert(a.as_string()->get());
  }
  const toml::node* fc = t.get("fail_count");
  if (!fc) return text_err(std::string("missing field `fail_count`"));
  // A TOML float such as 3.0 is not an integer and is refused here.
  if (!fc->is_integer()) return text_err(std::string("invalid type for `fail_count`: expected u8"));
  int64_t v = fc->as_integer()->get();
  // The range is checked while the value is still 64 bits wide; narrowing first would turn 256
  // into 0 and lose the failures counted.
  if (v < 0 || v > 255) return text_err("invalid value for `fail_count`: " + std::to_string(v) + ", expected u8");
  s.fail_count = static_cast<uint8_t>(v);
  return s;
}

// Only computes the path and creates nothing. With HOME=/home/u, no XDG_CONFIG_HOME, project "p"
// and toolchain "t" the result is /home/u/.config/p/t.toml.
Result<fs::path, std::string> toolchain_state_path(std::string_view project, std::string_view toolchain) {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is treated like an unset one, so the file's place never depends on
  // the current directory through it.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config";
  } else {
    return text_err(std::string("could not determine the configuration folder"));
  }
  fs::path folder = base / std::string(project);
  if (!unicode::is_valid_utf8(folder.native())) return text_err(std::string("configuration folder path is not valid Unicode"));
  // The suffix is appended to the name as text, so dots inside a toolchain name survive; replacing
  // an extension would cut at the last one.
  return folder / (std::string(toolchain) + ".toml");
}

// Creates the folder, clears leftovers, then replaces the file. The clean-up stays in this one
// folder and matches only this file's name, so the temporaries of other toolchains are left alone,
// and its own failure does not stop the save.
Result<void, std::string> save_toolchain_state(std::string_view project, std::string_view toolchain,
                                               const DrovikToolchainState& state) {
  auto located = toolchain_state_path(project, toolchain);
  if (!located) return text_err(located.error());
  const fs::path path = *located;
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return text_err("failed to create the configuration folder: " + ec.message());
  // Replaced whole: a load running meanwhile (another model load, another process) reads the old
  // state or the new one, never a part. What a save killed mid-way left beside it goes first.
  const std::string name = path.filename().string();
  (void)files::clear_killed_temporaries(
      path.parent_path(),
      {.max_depth = 0, .purpose = [&](std::string_view purpose) { return purpose == name; }, .while_writing = true});
  if (auto written = files::replace_file(path, state_to_toml(state)); !written) {
    return text_err(without_prefix(written.error().message, "Failed to write " + path.string() + ": "));
  }
  return {};
}

// A first load also saves, so it needs a writable folder and can fail with a save's error text.
Result<DrovikToolchainState, std::string> load_toolchain_state(std::string_view project, std::string_view toolchain) {
  auto located = toolchain_state_path(project, toolchain);
  if (!located) return text_err(located.error());
  const fs::path path = *located;
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  // A missing file leaves ec clear. It is set when existence cannot be determined, for example in
  // an unreadable folder, and writing a default state then could hide a real one.
  if (ec) return text_err("failed to open the configuration file: " + ec.message());
  if (!exists) {
    DrovikToolchainState fresh;
    if (auto saved = save_toolchain_state(project, toolchain, fresh); !saved) return text_err(saved.error());
    return fresh;
  }
  auto read = files::read_regular_file(path, kMaxStateFileBytes);
  if (!read) return text_err(without_prefix(read.error().message, path.string() + ": "));
  std::string text = std::move(read).value();
  // TOML text must be UTF-8; testing it first gives a plain reason instead of a parser message.
  if (!unicode::is_valid_utf8(text)) return text_err(std::string("the configuration file is not valid UTF-8"));
  auto parsed = state_from_toml(text);
  // A file that does not parse is reported and left as it is, not replaced by the default state.
  if (!parsed) return text_err("failed to parse the configuration file: " + parsed.error());
  return parsed;
}

// Project and toolchain must be those of the failed call, since the path shown in the error is
// derived from them.
ModelServerError state_load_error(const std::string& store_error, std::string_view project, std::string_view toolchain) {
  return state_error("load toolchain state from config file", store_error, project, toolchain);
}

ModelServerError state_save_error(const std::string& store_error, std::string_view project, std::string_view toolchain) {
  return state_error("save toolchain state to config file", store_error, project, toolchain);
}

}  // namespace qel::model_server
