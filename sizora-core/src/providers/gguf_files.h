// The GGUF files of one model-hub repository, and the choice of the file to download for a memory
// budget.
//
// Listing: GET <hub>/api/models/<repo>/tree/main?recursive=true, at most 15 s in all, at most 10
// redirects, a body of at most 10 MiB (counted as it arrives, so a chunked body is held to it too).
// The body must be one JSON array; every element whose "path" is a text that passes
// validate_gguf_path is kept, in the hub's order, with its "size" when that is a non-negative
// integer (else 0). Any failure gives an empty list: nothing is reported or logged.
//
// Selection: a split model (name-00001-of-00003.gguf, ...) counts as one candidate named by its
// lowest-numbered listed part and sized by the sum of its listed parts. The first of 30 quantisation
// patterns (Q8_0 down to IQ1_M, each upper case then lower case) that some fitting candidate's path
// contains picks the first such candidate; without one, the largest fitting candidate wins (the
// later one among equal sizes). A candidate fits when 0 < size <= budget.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/runtime/wait.h"

namespace qel::sizora::providers {

struct HfGgufFile {
  std::string path;   // inside the repository, "/"-separated, as the hub lists it
  uint64_t size = 0;  // bytes; 0 when the hub gave no usable size
  bool operator==(const HfGgufFile&) const = default;
};

struct SplitPart {
  uint32_t part = 0;
  uint32_t total = 0;
  bool operator==(const SplitPart&) const = default;
};

inline constexpr std::array<std::string_view, 30> kQuantPatterns{
    "Q8_0",   "q8_0",   "Q6_K",   "q6_k",   "Q6_K_L", "q6_k_l", "Q5_K_M", "q5_k_m", "Q5_K_S", "q5_k_s",
    "Q4_K_M", "q4_k_m", "Q4_K_S", "q4_k_s", "Q4_0",   "q4_0",   "Q3_K_M", "q3_k_m", "Q3_K_S", "q3_k_s",
    "Q2_K",   "q2_k",   "IQ4_XS", "iq4_xs", "IQ3_M",  "iq3_m",  "IQ2_M",  "iq2_m",  "IQ1_M",  "iq1_m"};

struct ListingOptions {
  std::string base_url;  // empty: model_hub_base_url()
  rt::Duration timeout = std::chrono::seconds(15);
  uint64_t max_body = 10 * 1024 * 1024;
  long max_redirects = 10;
  const rt::Clock* clock = &rt::system_clock();
};

// The repository's GGUF files with their sizes, in the hub's order; empty on any failure, and for
// a repository id that is_valid_repo_id refuses.
std::vector<HfGgufFile> list_repo_gguf_files(std::string_view repo);
std::vector<HfGgufFile> list_repo_gguf_files(std::string_view repo, const ListingOptions& options);

// The files of one listing body; empty unless the body is a JSON array with only white space after it.
std::vector<HfGgufFile> parse_gguf_listing(std::string_view body);

// A path that may become part of a local file name: not empty, no "." or ".." component, no
// backslash, not absolute, ending in ".gguf". The error names the first rule broken.
Status validate_gguf_path(std::string_view path);

// Part number and total of a split part "<prefix>-<part>-of-<total>.gguf" (1 <= part <= total,
// both ASCII digits within 32 bits); none for any other path.
std::optional<SplitPart> parse_split_gguf(std::string_view path);

// Every listed part of the split set `path` belongs to (same prefix, suffix and total), lowest part
// first; none when `path` is no split part or nothing listed matches.
std::optional<std::vector<HfGgufFile>> collect_split_set(const std::vector<HfGgufFile>& files, std::string_view path);

// The budget in bytes: budget_gb x 1024^3, negative and NaN giving 0, too large giving 2^64 - 1.
uint64_t budget_bytes(double budget_gb);

// The file to download for `budget_gb` (gigabytes of 1024^3 bytes), or none when nothing fits.
std::optional<HfGgufFile> select_gguf_file(const std::vector<HfGgufFile>& files, double budget_gb);

}  // namespace qel::sizora::providers
