// Fuzz target over the strict JSON reader, the text writer and the record codec.
// Checks, besides "never crashes": written text parses back to an equal value, and the owned and
// borrowed readers of a record agree on every input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/codec.h"
#include "common/json_reader.h"
#include "common/tests/codec_fixtures.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void both_flavours(const qel::json::Value& v) {
  auto borrowed = qel::codec::from_value<T>(v);
  auto owned = qel::codec::from_value<T>(qel::json::Value(v));
  check(borrowed.ok() == owned.ok());
  if (!borrowed.ok()) {
    check(borrowed.error().message == owned.error().message);
    return;
  }
  // A record that read well writes text that reads back to the same JSON value.
  auto again = qel::json::parse(qel::codec::to_text(*borrowed));
  check(again.ok());
  check(*again == qel::codec::to_value(*borrowed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)qel::codec::from_text<fixtures::ExtensionManifest>(text);
  (void)qel::codec::from_text<fixtures::ThreadData>(text);

  auto value = qel::json::parse(text);
  if (!value.ok()) return 0;
  auto reparsed = qel::json::parse(qel::json::dump(*value));
  check(reparsed.ok() && *reparsed == *value);
  check(qel::json::parse(qel::json::dump_pretty(*value)).ok());

  both_flavours<fixtures::ThreadData>(*value);
  both_flavours<fixtures::MessageContent>(*value);
  both_flavours<fixtures::ModelDownloadEntry>(*value);
  both_flavours<fixtures::ExtensionFilesystemDeleteArgs>(*value);
  return 0;
}
