/*
 * Lists a hub repository's GGUF files and picks one for a memory budget. `list_repo_gguf_files`
 * fetches the file tree and hands the body to `parse_gguf_listing`, which keeps only paths that
 * pass `validate_gguf_path`. `select_gguf_file` chooses from such a list, counting a split model
 * as one candidate with its summed size; `split_name` is the shared reading of split names behind
 * that grouping. Listing failures come back as an empty list, so a caller cannot tell them from a
 * repository without GGUF files.
 */
#include "sizora-core/src/providers/gguf_files.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "common/json_reader.h"
#include "platform/http/client.h"
#include "sizora-core/src/providers/model_hub.h"

namespace qel::sizora::providers {

namespace {

constexpr std::string_view kGgufSuffix = ".gguf";

std::optional<uint32_t> digits_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Testing the limit after each digit keeps `v` below 2^32 before the next multiplication, so
    // the 64-bit value cannot wrap however long the text is.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// A split part with the texts that tie its set together.
struct SplitName {
  SplitPart numbers;
  std::string_view prefix;  // up to and including the "-" before the part number
  std::string_view suffix;  // from "-of-" to the end
};

// Reads from the right: "m/Q4-00002-of-00003.gguf" gives part 2 of 3, prefix "m/Q4-" and suffix
// "-of-00003.gguf". Both texts are views into `path`, so the caller's string must outlive the
// result.
std::optional<SplitName> split_name(std::string_view path) {
  if (!path.ends_with(kGgufSuffix)) return std::nullopt;
  std::string_view stem = path.substr(0, path.size() - kGgufSuffix.size());
  size_t of = stem.rfind("-of-");
  if (of == std::string_view::npos) return std::nullopt;
  auto total = digits_u32(stem.substr(of + 4));
  size_t dash = stem.substr(0, of).rfind('-');
  if (!total || dash == std::string_view::npos) return std::nullopt;
  auto part = digits_u32(stem.substr(dash + 1, of - dash - 1));
  if (!part || *part == 0 || *part > *total) return std::nullopt;
  return SplitName{{*part, *total}, path.substr(0, dash + 1), path.substr(of)};
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

Status validate_gguf_path(std::string_view path) {
  if (path.empty()) return Err("GGUF path must not be empty");
  for (size_t start = 0;;) {
    size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Whole segments are compared, so "a..b/x.gguf" passes while "a/../x.gguf" fails. This runs
    // before the other checks, so "/../x.gguf" is reported as traversal, not as an absolute path.
    if (part == "." || part == "..")
      return Err("Security: path traversal not allowed in GGUF path: " + std::string(path));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (path.find('\\') != std::string_view::npos)
    return Err("Security: backslash not allowed in GGUF path: " + std::string(path));
  if (path.front() == '/') return Err("Security: absolute paths not allowed in GGUF path: " + std::string(path));
  if (!path.ends_with(kGgufSuffix)) return Err("GGUF path must end in .gguf, got: " + std::string(path));
  return Ok();
}

std::optional<SplitPart> parse_split_gguf(std::string_view path) {
  auto name = split_name(path);
  if (!name) return std::nullopt;
  return name->numbers;
}

std::optional<std::vector<HfGgufFile>> collect_split_set(const std::vector<HfGgufFile>& files, std::string_view path) {
  auto set = split_name(path);
  if (!set) return std::nullopt;
  std::vector<std::pair<uint32_t, const HfGgufFile*>> members;
  for (const auto& f : files) {
    std::string_view p = f.path;
    if (!p.starts_with(set->prefix) || !p.ends_with(set->suffix)) continue;
    auto member = split_name(p);
    if (member && member->numbers.total == set->numbers.total) members.emplace_back(member->numbers.part, &f);
  }
  if (members.empty()) return std::nullopt;
  // Listing order is not relied on; `select_gguf_file` takes the front member's path, which must
  // be the lowest part.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HfGgufFile> out;
  out.reserve(members.size());
  for (const auto& [part, f] : members) out.push_back(*f);
  return out;
}

uint64_t budget_bytes(double budget_gb) {
  double bytes = budget_gb * 1024.0 * 1024.0 * 1024.0;
  if (!(bytes > 0)) return 0;  // negative, zero and NaN
  // The limit is 2^64: converting a double that large to `uint64_t` is undefined, so it is capped
  // first. A budget of 1.5 gives 1610612736.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

std::optional<HfGgufFile> select_gguf_file(const std::vector<HfGgufFile>& files, double budget_gb) {
  const uint64_t budget = budget_bytes(budget_gb);
  std::vector<HfGgufFile> candidates;
  std::set<std::pair<std::string_view, std::string_view>> seen_sets;
  for (const auto& f : files) {
    auto split = split_name(f.path);
    if (!split) {
      candidates.push_back(f);
      continue;
    }
    // The first part met stands for its whole set; later parts with the same prefix and suffix are
    // skipped, or the set would be added once per part. The stored views point into `files`, which
    // stays unchanged here.
    if (!seen_sets.emplace(split->prefix, split->suffix).second) continue;
    auto members = collect_split_set(files, f.path);
    if (!members) continue;
    HfGgufFile whole{members->front().path, 0};
    for (const auto& m : *members) whole.size = saturating_add(whole.size, m.size);
    candidates.push_back(std::move(whole));
  }
  // A size of 0 also stands for one the listing did not give, so such a file is never chosen.
  auto fits = [&](const HfGgufFile& c) { return c.size > 0 && c.size <= budget; };
  // Patterns form the outer loop, so an earlier pattern beats a later one whatever the file order
  // or size; within one pattern the first fitting candidate wins.
  for (auto pattern : kQuantPatterns)
    for (const auto& c : candidates)
      if (fits(c) && c.path.find(pattern) != std::string::npos) return c;
  const HfGgufFile* largest = nullptr;
  // Reached when no fitting candidate carries a known pattern; `>=` makes the last of equally
  // large ones win.
  for (const auto& c : candidates)
    if (fits(c) && (!largest || c.size >= largest->size)) largest = &c;
  if (!largest) return std::nullopt;
  return *largest;
}

std::vector<HfGgufFile> parse_gguf_listing(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<HfGgufFile> files;
  for (const auto& element : *parsed) {
    if (!element.is_object()) continue;
    auto path = element.find("path");
    if (path == element.end() || !path->is_string()) continue;
    const auto& text = path->get_ref<const std::string&>();
    // This also drops entries that are not GGUF files, such as "README.md". A bad entry is skipped
    // without losing the others.
    if (!validate_gguf_path(text)) continue;
    uint64_t size = 0;
    if (auto s = element.find("size"); s != element.end()) {
      // Unsigned values are taken first so that sizes above the `int64_t` range survive; negative,
      // fractional or non-numeric sizes stay 0.
      if (s->is_number_unsigned())
        size = s->get<uint64_t>();
      else if (s->is_number_integer() && s->get<int64_t>() >= 0)
        size = static_cast<uint64_t>(s->get<int64_t>());
    }
    files.push_back({text, size});
  }
  return files;
}

std::vector<HfGgufFile> list_repo_gguf_files(std::string_view repo) { return list_repo_gguf_files(repo, {}); }

std::vector<HfGgufFile> list_repo_gguf_files(std::string_view repo, const ListingOptions& options) {
  // The id goes into the request URL as it stands, so it must be checked before the URL is built.
  if (!is_valid_repo_id(repo)) return {};
  std::string base = options.base_url.empty() ? model_hub_base_url() : options.base_url;
  http::Client client({.clock = options.clock});
  auto reply = client.send({.url = base + "/api/models/" + std::string(repo) + "/tree/main?recursive=true",
                            .timeouts = {.total = options.timeout},
                            .redirects = {.max = options.max_redirects},
                            .max_body = options.max_body});
  if (!reply || reply->status >= 400) return {};
  return parse_gguf_listing(reply->body);
}

}  // namespace qel::sizora::providers
