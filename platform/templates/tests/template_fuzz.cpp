// Feeds arbitrary bytes to the template parser and renders what parses against a fixed context.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/templates/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nlohmann::json context = {
      {"name", "fuzz"}, {"n", 3}, {"xs", {1, "two", 3.5, nullptr}}, {"d", {{"k", {{"v", true}}}}}};
  auto t = qel::templates::Template::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (t.ok()) (void)t->render(context);
  return 0;
}
