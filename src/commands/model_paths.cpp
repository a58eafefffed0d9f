#include "src/commands/model_paths.h"

#include <cerrno>
#include <system_error>

#include "common/footprint.h"
#include "common/files.h"

#include "common/unicode.h"
#include "sizora-core/src/providers/model_hub.h"

namespace qel::commands::set_model_command {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Splits at "/" and "\"; a leading "X:" drive piece is marked by `had_prefix`.
std::vector<std::string_view> split_reference(std::string_view reference, bool& had_prefix) {
  had_prefix = false;
  if (reference.size() >= 2 && reference[1] == ':' &&
      ((reference[0] >= 'A' && reference[0] <= 'Z') || (reference[0] >= 'a' && reference[0] <= 'z'))) {
    had_prefix = true;
    reference.remove_prefix(2);
  }
  if (!reference.empty() && is_separator(reference.front())) had_prefix = true;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= reference.size(); ++i) {
    if (i == reference.size() || is_separator(reference[i])) {
      if (i > start) pieces.push_back(reference.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string sanitize_path_component(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  if (out.empty() || out == "." || out == "..") return "model";
  return out;
}

namespace {

// The public hub, or the hub the setting QEL_MODEL_HUB_URL names (host and port).
bool is_model_hub(const url::Url& url) {
  auto host = url.host();
  if (!host) return false;
  if (*host == kModelHubHost) return true;
  auto configured = url::Url::parse(sizora::providers::model_hub_base_url());
  return configured.ok() && configured->host() == host &&
         configured->port_or_known_default() == url.port_or_known_default();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> hub_repo_parts(const url::Url& url) {
  if (!is_model_hub(url) || url.has_opaque_path()) return std::nullopt;
  std::string path = url.path();
  std::string_view rest(path);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = rest.substr(0, slash);
  std::string_view after = rest.substr(slash + 1);
  std::string_view repo = after.substr(0, after.find('/'));
  return std::pair{sanitize_path_component(owner), sanitize_path_component(repo)};
}

std::optional<std::string> hub_repo_folder_name(const url::Url& url) {
  auto parts = hub_repo_parts(url);
  if (!parts) return std::nullopt;
  return parts->first + "--" + parts->second;
}

fs::path normalised_reference(std::string_view reference) {
  bool prefix = false;
  fs::path out;
  for (auto piece : split_reference(reference, prefix)) {
    if (piece == "." || piece == "..") continue;
    out /= fs::path(std::string(piece));
  }
  return out;
}

bool leaves_folder(std::string_view reference) {
  bool prefix = false;
  auto pieces = split_reference(reference, prefix);
  if (prefix) return true;
  for (auto piece : pieces)
    if (piece == "..") return true;
  return false;
}

fs::path local_path_for_model_url(const fs::path& models_dir, const url::Url& url, std::string_view reference) {
  fs::path normalised = normalised_reference(reference);
  auto folder = hub_repo_folder_name(url);
  if (!folder) return models_dir / normalised;
  size_t cut = reference.find_first_of("/\\");
  std::string_view first = cut == std::string_view::npos ? reference : reference.substr(0, cut);
  if (first == *folder) return models_dir / normalised;
  return models_dir / *folder / normalised;
}

std::string strip_repo_folder_prefix(const url::Url& url, std::string_view reference) {
  auto parts = hub_repo_parts(url);
  if (!parts) return std::string(reference);
  std::string folder = parts->first + "--" + parts->second;
  for (const std::string& head : {folder, parts->second}) {
    if (reference.size() > head.size() && reference.substr(0, head.size()) == head && reference[head.size()] == '/')
      return std::string(reference.substr(head.size() + 1));
  }
  return std::string(reference);
}

bool path_exists(const fs::path& p) {
  footprint::touch_file(p, footprint::Access::Read);
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

std::vector<fs::path> model_file_candidates(const fs::path& models_dir, const url::Url& url,
                                            std::string_view reference) {
  std::vector<fs::path> out{local_path_for_model_url(models_dir, url, reference)};
  if (auto parts = hub_repo_parts(url)) out.push_back(models_dir / parts->second / normalised_reference(reference));
  out.push_back(models_dir / normalised_reference(reference));
  return out;
}

fs::path resolve_model_file_path(const fs::path& models_dir, const url::Url& url, std::string_view reference) {
  const std::vector<fs::path> candidates = model_file_candidates(models_dir, url, reference);
  for (const fs::path& p : candidates) {
    if (path_exists(p)) return p;
  }
  return candidates.front();
}

json::Value missing_file_error(std::string_view label, const fs::path& p) {
  return json::Value{{"error_type", label}, {"path", unicode::to_valid_utf8(p.string())}, {"status", "error"}};
}

std::optional<json::Value> require_existing_path(const fs::path& p, std::string_view label) {
  if (path_exists(p)) return std::nullopt;
  return missing_file_error(label, p);
}

std::optional<json::Value> require_regular_file(const fs::path& p) {
  auto opened = files::open_regular_file(p);
  if (opened.ok()) return std::nullopt;
  const std::string path = unicode::to_valid_utf8(p.string());
  // Opening sets no size limit, so the reason is never the size.
  const files::ReadFailure& failure = opened.error();
  const bool no_descriptor =
      failure.kind == files::ReadFailure::Kind::System && (failure.code == EMFILE || failure.code == ENFILE);
  return json::Value{{"error_type", no_descriptor ? kTooManyOpenFiles : kNotARegularFile},
                     {"message", path + ": " + files::failure_reason(failure, 0)},
                     {"path", path},
                     {"status", "error"}};
}

namespace {

// The path of one reference, or the missing-file error when it would leave the models folder.
std::variant<fs::path, json::Value> locate(const fs::path& models_dir, const std::optional<url::Url>& url,
                                           std::string_view reference, std::string_view label) {
  fs::path p;
  if (url) {
    p = resolve_model_file_path(models_dir, *url, reference);
  } else {
    if (leaves_folder(reference)) return missing_file_error(label, fs::path(std::string(reference)));
    p = models_dir / fs::path(std::string(reference));
  }
  if (auto err = require_existing_path(p, label)) return std::move(*err);
  if (auto err = require_regular_file(p)) return std::move(*err);
  return p;
}

}  // namespace

std::variant<ModelPaths, json::Value> resolve_model_and_mmproj_paths(const fs::path& models_dir,
                                                                     const std::optional<url::Url>& url,
                                                                     std::string_view model_reference,
                                                                     const std::optional<std::string>& mmproj_reference) {
  ModelPaths out;
  auto model = locate(models_dir, url, model_reference, kNonExistentPath);
  if (auto* err = std::get_if<json::Value>(&model)) return std::move(*err);
  out.model = std::get<fs::path>(model);
  if (mmproj_reference) {
    auto mmproj = locate(models_dir, url, *mmproj_reference, kNonExistentMmprojPath);
    if (auto* err = std::get_if<json::Value>(&mmproj)) return std::move(*err);
    out.mmproj = std::get<fs::path>(mmproj);
  }
  return out;
}

std::vector<std::pair<url::Url, fs::path>> model_and_mmproj_output_paths(
    const fs::path& models_dir, const url::Url& url, std::string_view model_reference,
    const std::optional<std::string>& mmproj_reference) {
  std::vector<std::pair<url::Url, fs::path>> out;
  out.emplace_back(url, local_path_for_model_url(models_dir, url, model_reference));
  if (!mmproj_reference) return out;
  std::string model_tail = strip_repo_folder_prefix(url, model_reference);
  std::string mmproj_tail = strip_repo_folder_prefix(url, *mmproj_reference);
  std::string encoded_model = url::percent_encode_except(model_tail, "-._~");
  std::string encoded_mmproj = url::percent_encode_except(mmproj_tail, "-._~");
  const std::string& text = url.as_str();
  std::string mmproj_text;
  if (ends_with(text, encoded_model)) {
    mmproj_text = text.substr(0, text.size() - encoded_model.size()) + encoded_mmproj;
  } else if (ends_with(text, model_tail)) {
    mmproj_text = text.substr(0, text.size() - model_tail.size()) + mmproj_tail;
  } else {
    return out;
  }
  auto mmproj_url = url::Url::parse(mmproj_text);
  if (!mmproj_url) return out;
  out.emplace_back(*mmproj_url, local_path_for_model_url(models_dir, *mmproj_url, *mmproj_reference));
  return out;
}

}  // namespace qel::commands::set_model_command
