// Fuzz target: the parser must answer every input with a syntax tree or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/docdb/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = qel::docdb::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok() && r.error().message.rfind("Parse error at line ", 0) != 0) __builtin_trap();
  return 0;
}
