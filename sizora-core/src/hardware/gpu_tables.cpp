/*
 * Turns an adapter's reported name into a compute capability, a memory size, a bandwidth and an
 * integrated-or-discrete verdict, without touching the machine. The table lookups share
 * first_match, which scans constant rows from the top and stops at the first pattern found inside
 * the lowered name. Row order is therefore part of the data: a longer pattern has to stand above a
 * shorter one it contains whenever their values differ. The two yes-or-no functions test
 * substrings directly. There is no mutable state, so calls may come in any order.
 */
#include "sizora-core/src/hardware/gpu_tables.h"

#include <string>

#include "common/unicode.h"
#include "sizora-core/src/text.h"

namespace qel::sizora::hardware {

namespace {

// Patterns must be written in lower case, because they are compared with an already lowered name;
// a capital letter would keep the row from matching.
template <class V>
struct Row {
  std::string_view pattern;
  V value;
};

// The result points into the constant table, not into the name, so callers may pass a temporary
// string and still read the value afterwards. Null means that no row matched.
template <class V, size_t N>
const V* first_match(const std::string& lowered, const Row<V> (&rows)[N]) {
  for (const auto& row : rows)
    if (contains(lowered, row.pattern)) return &row.value;
  return nullptr;
}

constexpr ComputeCapability cc(uint8_t major, uint8_t minor) { return {major, minor}; }

// The a100 row has to precede a10: "nvidia a100" contains both, and the reverse order would give
// 8.6 in place of 8.0. Pairs such as l40 and l4 share a value, so their order does not change the
// result.
constexpr Row<ComputeCapability> kCapability[] = {
    {"5090", cc(10, 0)}, {"5080", cc(10, 0)},  {"5070", cc(10, 0)},  {"5060", cc(10, 0)},  {"b200", cc(10, 0)},
    {"b100", cc(10, 0)}, {"h100", cc(9, 0)},   {"h200", cc(9, 0)},   {"4090", cc(8, 9)},   {"4080", cc(8, 9)},
    {"4070", cc(8, 9)},  {"4060", cc(8, 9)},   {"l40", cc(8, 9)},    {"l4", cc(8, 9)},     {"a100", cc(8, 0)},
    {"3090", cc(8, 6)},  {"3080", cc(8, 6)},   {"3070", cc(8, 6)},   {"3060", cc(8, 6)},   {"a10", cc(8, 6)},
    {"a6000", cc(8, 6)}, {"a5000", cc(8, 6)},  {"a4000", cc(8, 6)},  {"a2000", cc(8, 6)},  {"a16", cc(8, 6)},
    {"2080", cc(7, 5)},  {"2070", cc(7, 5)},   {"2060", cc(7, 5)},   {"1660", cc(7, 5)},   {"1650", cc(7, 5)},
    {"t4", cc(7, 5)},    {"v100", cc(7, 0)},   {"titan v", cc(7, 0)}, {"p100", cc(6, 1)},  {"1080", cc(6, 1)},
    {"1070", cc(6, 1)},  {"1060", cc(6, 1)},   {"1050", cc(6, 1)},   {"p40", cc(6, 1)},    {"p4", cc(6, 1)},
};

// Suffixed models come before their base model: "rtx 5060 ti" must stop at 16, since the plain
// 5060 row would answer 8.
constexpr Row<double> kVram[] = {
    // NVIDIA 50, 40 and 30 series
    {"5090", 32}, {"5080", 16}, {"5070 ti", 16}, {"5070", 12}, {"5060 ti", 16}, {"5060", 8},
    {"4090", 24}, {"4080", 16}, {"4070 ti", 12}, {"4070", 12}, {"4060 ti", 16}, {"4060", 8},
    {"3090", 24}, {"3080 ti", 12}, {"3080", 10}, {"3070", 8}, {"3060 ti", 8}, {"3060", 12},
    // NVIDIA data-centre and workstation
    {"h100", 80}, {"a100", 80}, {"l40", 48}, {"a6000", 48}, {"a5500", 24}, {"a5000", 24}, {"a4500", 20},
    {"a4000", 16}, {"a2000", 12}, {"a10", 24}, {"t4", 16},
    // unified-memory superchips
    {"gb10", 128}, {"2e12", 128}, {"gb20", 128},
    // AMD 9000, 7000, 6000 and 5000 series
    {"9070 xt", 16}, {"9070", 12}, {"9060 xt", 16}, {"9060", 8},
    {"7900 xtx", 24}, {"7900", 20}, {"7800", 16}, {"7700", 12}, {"7600", 8},
    {"6950", 16}, {"6900", 16}, {"6800", 16}, {"6750", 12}, {"6700", 12}, {"6650", 8}, {"6600", 8}, {"6500", 4},
    {"5700 xt", 8}, {"5700", 8}, {"5600", 6}, {"5500", 4},
    // AMD integrated Radeon
    {"8060s", 32}, {"8050s", 24}, {"8060", 16}, {"8050", 12}, {"890m", 16}, {"880m", 12}, {"870m", 8}, {"860m", 8},
};

// Fallback by product family, consulted after kVram has no row for the name. "geforce gtx 1060",
// for example, ends here with 4.
constexpr Row<double> kGenericVram[] = {{"rtx", 8}, {"gtx", 4}, {"rx ", 8}, {"radeon", 8}};

constexpr Row<double> kBandwidth[] = {
    // NVIDIA 50 series
    {"5090", 1792}, {"5080", 960}, {"5070 ti", 896}, {"5070", 672}, {"5060 ti", 448}, {"5060", 256},
    // NVIDIA 40 series
    {"4090", 1008}, {"4080 super", 736}, {"4080", 717}, {"4070 ti super", 672}, {"4070 ti", 504},
    {"4070 super", 504}, {"4070", 504}, {"4060 ti", 288}, {"4060", 272},
    // NVIDIA 30 series
    {"3090 ti", 1008}, {"3090", 936}, {"3080 ti", 912}, {"3080", 760}, {"3070 ti", 608}, {"3070", 448},
    {"3060 ti", 448}, {"3060", 360},
    // NVIDIA 20 and 16 series
    {"2080 ti", 616}, {"2080 super", 496}, {"2080", 448}, {"2070 super", 448}, {"2070", 448},
    {"2060 super", 448}, {"2060", 336}, {"1660 ti", 288}, {"1660 super", 336}, {"1660", 192},
    {"1650 super", 192}, {"1650", 128},
    // NVIDIA data-centre
    {"h100 sxm", 3350}, {"h100", 2039}, {"h200", 4800}, {"a100 sxm", 2039}, {"a100", 1555}, {"l40s", 864},
    {"l40", 864}, {"l4", 300}, {"a10g", 600}, {"a10", 600}, {"t4", 320}, {"v100 sxm", 900}, {"v100", 897},
    // NVIDIA workstation
    {"a6000", 768}, {"a5000", 768}, {"a4000", 448},
    // AMD 9000 and 7000 series
    {"9070 xt", 624}, {"9070", 488}, {"7900 xtx", 960}, {"7900 xt", 800}, {"7900 gre", 576}, {"7800 xt", 624},
    {"7700 xt", 432}, {"7600", 288},
    // AMD 6000 series
    {"6950 xt", 576}, {"6900 xt", 512}, {"6800 xt", 512}, {"6800", 512}, {"6700 xt", 384}, {"6600 xt", 256},
    {"6600", 224},
    // AMD data-centre
    {"mi300x", 5300}, {"mi300", 5300}, {"mi250x", 3277}, {"mi250", 3277}, {"mi210", 1638}, {"mi100", 1229},
    // Apple M4, M3, M2, M1
    {"m4 ultra", 819}, {"m4 max", 546}, {"m4 pro", 273}, {"m4", 120},
    {"m3 ultra", 800}, {"m3 max", 400}, {"m3 pro", 150}, {"m3", 100},
    {"m2 ultra", 800}, {"m2 max", 400}, {"m2 pro", 200}, {"m2", 100},
    {"m1 ultra", 800}, {"m1 max", 400}, {"m1 pro", 200}, {"m1", 68},
};
// Pins the row count, so a row cannot be lost or added without this number being changed too.
static_assert(std::size(kBandwidth) == 88);

}  // namespace

std::optional<ComputeCapability> cuda_compute_capability(std::string_view name) {
  const auto* hit = first_match(unicode::to_lower(name), kCapability);
  return hit ? std::optional(*hit) : std::nullopt;
}

double estimate_vram_from_name(std::string_view name) {
  std::string lower = unicode::to_lower(name);
  if (const double* hit = first_match(lower, kVram)) return *hit;
  // Integrated AMD adapters, unless the name marks a discrete card.
  if (contains_any(lower, {"radeon", "amd"}) && !contains_any(lower, {"rx ", "hd ", " r5 ", " r7 ", " r9 "})) {
    // Reached when no model row matched: "amd radeon(tm) graphics" gets 0.5 here, while "amd
    // radeon 890m graphics" has already returned 16. Without this step the generic radeon row
    // would claim 8.
    if (contains(lower, "graphics") || contains(lower, "igpu")) return 0.5;
  }
  if (const double* hit = first_match(lower, kGenericVram)) return *hit;
  return 0.0;
}

std::optional<double> gpu_memory_bandwidth_gbps(std::string_view name) {
  const double* hit = first_match(unicode::to_lower(name), kBandwidth);
  return hit ? std::optional(*hit) : std::nullopt;
}

bool is_unified_memory_superchip(std::string_view name) {
  return contains_any(unicode::to_lower(name), {"gb10", "gb20", "2e12"});
}

bool is_discrete_gpu(std::string_view name) {
  std::string lower = unicode::to_lower(name);
  // detect_gpus appends this suffix to a processor name, and such a name may contain "radeon"
  // without "graphics". The test has to come first, or the Radeon branch below would call it
  // discrete.
  if (contains(lower, "(integrated)")) return false;
  if (contains(lower, "intel")) {
    if (contains(lower, "uhd") || contains(lower, "hd graphics")) return false;
    // Iris counts as integrated unless the name also says arc. Intel names with none of these
    // words fall through to discrete.
    if (contains(lower, "iris")) return contains(lower, "arc");
    return true;
  }
  if (contains(lower, "radeon")) {
    // Without the word "graphics" a Radeon is taken as a card, so "radeon rx 7600" passes at once.
    // With it, a card marker is needed as well: "amd radeon(tm) graphics" has none and is
    // integrated.
    if (!contains(lower, "graphics")) return true;
    return contains_any(lower, {"rx ", "pro ", "vega", " vii", " w"});
  }
  // An unrecognised name counts as discrete, so keep_discrete_gpus does not drop an unfamiliar
  // adapter.
  return true;
}

}  // namespace qel::sizora::hardware
