// Any byte string, parsed on its own and against a fixed base, must give a URL or an error, and a
// parsed URL must parse again to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const qel::url::Url base = *qel::url::Url::parse("https://user:pw@example.com:8443/a/b/c?q#f");
  for (int with_base = 0; with_base < 2; ++with_base) {
    auto parsed = with_base ? qel::url::Url::parse(input, base) : qel::url::Url::parse(input);
    if (!parsed.ok()) continue;
    (void)parsed->origin();
    auto again = qel::url::Url::parse(parsed->as_str());
    if (!again.ok() || again->as_str() != parsed->as_str()) std::abort();
  }
  return 0;
}
