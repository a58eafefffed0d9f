// The tool-calling check on a model engine with scripted backends: the capability, the token
// window from the settings (registered, thread, call options in rising precedence) or from the
// backend, and the failure of an unregistered model.
#include <gtest/gtest.h>

#include "src/commands/is_toolcalling_supported.h"
#include "src/model_engine/tests/scripted_backend.h"

namespace qel::commands {
namespace {

using is_toolcalling_supported::ToolcallingSupportStatus;
using json::Value;
using model_engine::LlmAttribute;
using model_engine::testing::ScriptedBackend;
using enum ToolcallingSupportStatus;

// One row of the decision table. The settings are kept as JSON text so that a row can hold values
// of the wrong type.
struct Case {
  const char* name;
  std::vector<LlmAttribute> attributes;
  const char* registered;  // JSON, or nullptr for none
  const char* thread_settings;
  const char* extra;  // JSON, or nullptr for absent
  // Absent means that the backend does not know its window.
  std::optional<uint32_t> backend_window;
  ToolcallingSupportStatus expected;
};

// The capability is checked before the window: a model without tool calling is unsupported however
// large its window is.
TEST(IsToolcallingSupported, DecidesFromCapabilityThenTokenWindow) {
  const std::vector<LlmAttribute> tools = {LlmAttribute::ToolCalling};
  const std::vector<LlmAttribute> vision_only = {LlmAttribute::Vision};
  // The limit is inclusive: 32768 passes and 32767 does not. A tokenWindow key in the merged
  // settings shuts out the backend's value even if it is unusable, so 65536.0, "65536", -1, null
  // and true all count as too small although the backend offers 131072. The backend is asked only
  // when no layer has the key. Thread settings of null replace the registered object as a whole,
  // so its 65536 is lost; call options laid over that null count again.
  const Case cases[] = {
      {"no tool calling, large window", vision_only, nullptr, "{}", R"({"tokenWindow": 131072})", 131072, UnsupportedLlm},
      {"exactly 32768", tools, nullptr, "{}", R"({"tokenWindow": 32768})", std::nullopt, Supported},
      {"32767", tools, nullptr, "{}", R"({"tokenWindow": 32767})", 131072, UnsupportedTooSmallTokenWindow},
      {"a number with a fraction", tools, nullptr, "{}", R"({"tokenWindow": 65536.0})", 131072,
       UnsupportedTooSmallTokenWindow},
      {"a text of digits", tools, nullptr, "{}", R"({"tokenWindow": "65536"})", 131072, UnsupportedTooSmallTokenWindow},
      {"negative", tools, nullptr, "{}", R"({"tokenWindow": -1})", 131072, UnsupportedTooSmallTokenWindow},
      {"null", tools, nullptr, "{}", R"({"tokenWindow": null})", 131072, UnsupportedTooSmallTokenWindow},
      {"a boolean", tools, nullptr, "{}", R"({"tokenWindow": true})", 131072, UnsupportedTooSmallTokenWindow},
      {"options over registered", tools, R"({"tokenWindow": 8192})", "{}", R"({"tokenWindow": 65536})", std::nullopt,
       Supported},
      {"options over thread", tools, nullptr, R"({"tokenWindow": 65536})", R"({"tokenWindow": 8192})", std::nullopt,
       UnsupportedTooSmallTokenWindow},
      {"thread over registered", tools, R"({"tokenWindow": 65536})", R"({"tokenWindow": 8192})", nullptr, 131072,
       UnsupportedTooSmallTokenWindow},
      {"registered alone", tools, R"({"tokenWindow": 65536, "temperature": 0.5})", R"({"temperature": 1})", nullptr,
       std::nullopt, Supported},
      {"null thread settings discard the registered", tools, R"({"tokenWindow": 65536})", "null", nullptr,
       std::nullopt, UnsupportedTooSmallTokenWindow},
      {"null thread settings, options count", tools, R"({"tokenWindow": 8192})", "null", R"({"tokenWindow": 65536})",
       std::nullopt, Supported},
      {"no window anywhere, backend knows none", tools, nullptr, "{}", nullptr, std::nullopt,
       UnsupportedTooSmallTokenWindow},
      {"backend window 32768", tools, R"({"temperature": 1})", "{}", "{}", 32768, Supported},
      {"backend window 32767", tools, nullptr, "{}", nullptr, 32767, UnsupportedTooSmallTokenWindow},
  };
  // No wait after registering, since the loop registers a model for each row.
  model_engine::ModelEngine engine({.after_register = std::chrono::milliseconds(0)});
  for (const Case& c : cases) {
    auto backend = std::make_shared<ScriptedBackend>();
    backend->attribute_list = c.attributes;
    backend->context_window = c.backend_window;
    // The same id is registered anew for each row, and the check must see the latest backend and
    // settings; otherwise the first row's answer would repeat. A null pointer means no settings at
    // all, which is not the same as the JSON text "null".
    engine.register_model("m", c.registered ? std::optional(Value::parse(c.registered)) : std::nullopt, backend);
    db::chat::ThreadData thread;
    // Set for each row, so the thread layer comes from the table and not from the default of
    // ThreadData.
    thread.model_settings = Value::parse(c.thread_settings);
    const std::optional<Value> extra = c.extra ? std::optional(Value::parse(c.extra)) : std::nullopt;
    auto status = is_toolcalling_supported::check(engine, "m", thread, extra);
    // A model that cannot call tools is still an ok() result; an error is kept for a check that
    // could not be made.
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().dump();
    EXPECT_EQ(*status, c.expected) << c.name;
  }
}

// An unknown id must not be reported as an unsupported model. The caller gets an error value that
// names the id, so it can tell a missing registration from a missing capability.
TEST(IsToolcallingSupported, AnUnregisteredModelFailsWithItsId) {
  model_engine::ModelEngine engine({.after_register = std::chrono::milliseconds(0)});
  auto status = is_toolcalling_supported::check(engine, "ghost", {}, std::nullopt);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(),
            Value::parse(R"({"error": "cant_get_llm", "message": "No model registered for id ghost"})"));
}

}  // namespace
}  // namespace qel::commands
