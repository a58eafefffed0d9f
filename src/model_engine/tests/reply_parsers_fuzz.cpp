// The reply parsers on arbitrary text cut at arbitrary places: the joined output must not depend
// on where the chunks were cut, and no call may hand out an empty text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/model_engine/models/rig/box_token_parser.h"
#include "src/model_engine/models/rig/think_tag_parser.h"
#include "src/model_engine/tests/fuzz_pieces.h"

namespace {

using namespace qel::model_engine::models::rig;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Totals {
  std::string reasoning;
  std::string text;
  std::string calls;
  bool operator==(const Totals&) const = default;
};

// Think-tag parser first, its visible text through the box-token parser, as a reply stream does.
Totals run(const std::vector<std::string_view>& chunks) {
  think_tag_parser::ThinkTagParser think;
  box_token_parser::BoxTokenParser box;
  Totals t;
  auto feed_box = [&](const std::string& text) {
    auto out = box.process_chunk(text);
    for (const auto& c : out.tool_calls) {
      require(!c.name.empty() && c.arguments.is_object());
      t.calls += c.name + c.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    if (out.text) {
      require(!out.text->empty());
      t.text += *out.text;
    }
  };
  auto take = [&](const think_tag_parser::ThinkOutput& o) {
    if (o.reasoning) {
      require(!o.reasoning->empty());
      t.reasoning += *o.reasoning;
    }
    if (o.text) {
      require(!o.text->empty());
      feed_box(*o.text);
    }
  };
  for (auto c : chunks) take(think.process_chunk(c));
  take(think.flush());
  if (auto rest = box.flush()) {
    require(!rest->empty());
    t.text += *rest;
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the chunk length pattern; the rest: the reply text.
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Totals whole = run({text});
  require(run(qel::model_engine::testing::cut_into_pieces(text, data[0])) == whole);
  if (!text.empty()) require(run(qel::model_engine::testing::cut_into_bytes(text)) == whole);
  (void)box_token_parser::parse_argument_value(text);
  return 0;
}
