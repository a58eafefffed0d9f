/*
 * Checks how the rig's options are read from JSON, written back and judged for tool calling, and
 * how a token window given as a string is handled. Most tests are tables of JSON text with the
 * expected value and log line, run through one loop. Two treatments of a bad window meet here:
 * parse_or_default repairs or drops string windows with a warning, while
 * toolcalling_status_for_options returns an error for them. normalize_token_window_setting does
 * the string repair in place on merged settings, and parse_digit_string states the rule for which
 * strings count as numbers.
 */
#include "src/model_engine/models/rig/rig_options.h"

#include <gtest/gtest.h>

#include "src/model_engine/system_prompt.h"
#include "src/model_engine/tests/log_capture.h"

namespace qel::model_engine::models::rig {
namespace {

using commands::is_toolcalling_supported::ToolcallingSupportStatus;
using json::Value;

// Inputs are kept as JSON text because the spelling of a number decides the path taken: 65536,
// 65536.0 and "65536" have different outcomes below.
Value parse(const std::string& text) { return json::parse(text).value(); }

// The other fields keep their defaults, so comparing with the result also shows that nothing else
// was changed.
RigOptions with_window(uint32_t w) {
  RigOptions o;
  o.token_window = w;
  return o;
}

// The warning is searched for inside the logged text, so a row may give just the beginning of a
// message.
struct LenientCase {
  std::string options;  // "" = no options
  RigOptions want;
  std::string warning;  // "" = nothing logged
};

TEST(RigOptions, ParseOrDefault) {
  RigOptions full;
  full.reasoning_history_mode = ReasoningHistoryMode::AddLastReasoning;
  full.allow_thinking = true;
  // The largest value a uint32_t holds. One more, 4294967296, must fall back to defaults both as a
  // number and as a string.
  full.token_window = 4294967295U;
  full.disable_tools = true;
  full.enabled_builtin_tools = {{"calculator", true}, {"web_search", false}};
  RigOptions thinking;
  thinking.allow_thinking = true;
  RigOptions skip;
  skip.reasoning_history_mode = ReasoningHistoryMode::SkipAllReasoning;

  // Rows that give this prefix alone check that the fallback happened without tying the test to
  // the parser's wording.
  const std::string fallback = "Failed to parse RigOptions in Rig::stream_chat: ";
  // A string window that is no number costs that field alone: "-1" with allowThinking true still
  // yields allow_thinking. Any other mismatch discards the whole object, so a null window with
  // allowThinking true yields plain defaults.
  const std::vector<LenientCase> cases = {
      {"", {}, ""},
      {R"({})", {}, ""},
      {R"({"reasoningHistoryMode":"addLastReasoning","allowThinking":true,"tokenWindow":4294967295,)"
       R"("disableTools":true,"enabledBuiltinTools":{"calculator":true,"web_search":false},"unknown":[1]})",
       full, ""},
      {R"(["addLastReasoning",true,4294967295,true,{"calculator":true,"web_search":false}])", full, ""},
      {R"(["skipAllReasoning"])", skip, ""},
      {R"({"reasoningHistoryMode":{"skipAllReasoning":null}})", skip, ""},
      {R"({"tokenWindow":" 8192 "})", with_window(8192), ""},
      {R"({"tokenWindow":"+8192","allowThinking":true})", [] { auto o = with_window(8192); o.allow_thinking = true; return o; }(), ""},
      {R"({"tokenWindow":"-1","allowThinking":true})", thinking,
       R"(Invalid string tokenWindow "-1" received in Rig::stream_chat. Removing field and falling back to defaults.)"},
      {R"({"tokenWindow":"8k"})", {},
       R"(Invalid string tokenWindow "8k" received in Rig::stream_chat. Removing field and falling back to defaults.)"},
      {R"({"tokenWindow":"4294967296"})", {},
       R"(Invalid string tokenWindow "4294967296" received in Rig::stream_chat.)"},
      {R"({"tokenWindow":"a\"b\n"})", {}, R"(Invalid string tokenWindow "a\"b\n" received in Rig::stream_chat.)"},
      {R"({"tokenWindow":"   ","allowThinking":true})", thinking,
       "Invalid empty string tokenWindow received in Rig::stream_chat. Removing field and falling back to defaults."},
      {R"({"tokenWindow":null,"allowThinking":true})", {},
       fallback + R"(invalid type: null, expected u32. Payload: {"allowThinking":true,"tokenWindow":null}. Falling back to defaults.)"},
      {R"({"allowThinking":"yes","tokenWindow":65536})", {}, fallback + "invalid type: string \"yes\", expected a boolean."},
      {R"({"enabledBuiltinTools":{"calculator":1}})", {}, fallback},
      {R"({"reasoningHistoryMode":"skipAll"})", {}, fallback + "unknown variant `skipAll`"},
      {R"({"tokenWindow":65536.0})", {}, fallback},
      {R"({"tokenWindow":-1})", {}, fallback},
      {R"({"tokenWindow":4294967296})", {}, fallback},
      {R"([1,2,3,4,5,6])", {}, fallback},
      {R"("text")", {}, fallback + "invalid type: string \"text\", expected struct RigOptions."},
      {R"(null)", {}, fallback},
  };
  for (const auto& c : cases) {
    std::optional<Value> value;
    // Empty text leaves the optional unset, which is not the same as JSON null: unset options are
    // silent, the null row logs a fallback.
    if (!c.options.empty()) value = parse(c.options);
    RigOptions got;
    const std::string logged = test::captured_log([&] { got = RigOptions::parse_or_default(value, "Rig::stream_chat"); });
    EXPECT_EQ(got, c.want) << c.options;
    if (c.warning.empty()) {
      // Compared with the empty string, so a successful row also proves that nothing else was
      // logged during the call.
      EXPECT_EQ(logged, "") << c.options;
    } else {
      EXPECT_NE(logged.find("WARN ponterra_lib::model_engine::models::rig: " + c.warning), std::string::npos)
          << c.options << "\n" << logged;
    }
  }
}

// Every field is written even at its default, and keys come out sorted: the tools go in as b, a
// and are dumped as a, b.
TEST(RigOptions, ToJsonValueHasAllFiveKeys) {
  EXPECT_EQ(json::dump(RigOptions{}.to_json_value()),
            R"({"allowThinking":false,"disableTools":false,"enabledBuiltinTools":{},"reasoningHistoryMode":"addAllReasoning","tokenWindow":0})");
  RigOptions o;
  o.reasoning_history_mode = ReasoningHistoryMode::SkipAllReasoning;
  o.token_window = 32768;
  o.enabled_builtin_tools = {{"b", false}, {"a", true}};
  EXPECT_EQ(json::dump(o.to_json_value()),
            R"({"allowThinking":false,"disableTools":false,"enabledBuiltinTools":{"a":true,"b":false},"reasoningHistoryMode":"skipAllReasoning","tokenWindow":32768})");
  // What is written reads back the same.
  EXPECT_EQ(RigOptions::parse_or_default(o.to_json_value(), "test"), o);
}

TEST(ToolcallingStatusForOptions, DecidesByTokenWindow) {
  // The boundary is 32768: 32767 is too small, and a missing window counts as too small like 0.
  // The window is read as 64 bits here, so 18446744073709551615 is accepted although it would not
  // fit the 32-bit field of RigOptions. A string or a fraction is an error, not repaired.
  const std::vector<std::pair<std::string, std::optional<ToolcallingSupportStatus>>> cases = {
      {R"({})", ToolcallingSupportStatus::UnsupportedTooSmallTokenWindow},
      {R"({"tokenWindow":0})", ToolcallingSupportStatus::UnsupportedTooSmallTokenWindow},
      {R"({"tokenWindow":32767})", ToolcallingSupportStatus::UnsupportedTooSmallTokenWindow},
      {R"({"tokenWindow":32768})", ToolcallingSupportStatus::Supported},
      {R"({"tokenWindow":18446744073709551615})", ToolcallingSupportStatus::Supported},
      {R"({"tokenWindow":"65536"})", std::nullopt},
      {R"({"tokenWindow":65536.0})", std::nullopt},
      {R"({"tokenWindow":-1})", std::nullopt},
      {R"({"tokenWindow":null})", std::nullopt},
  };
  for (const auto& [options, want] : cases) {
    auto got = toolcalling_status_for_options(parse(options));
    if (want) {
      ASSERT_TRUE(got.ok()) << options;
      EXPECT_EQ(*got, *want) << options;
    } else {
      ASSERT_FALSE(got.ok()) << options;
      EXPECT_EQ(got.error().message, "Cant parse tokenWindow to u64");
    }
  }
  // Built in C++, a non-negative window is a signed integer: still a window.
  EXPECT_EQ(*toolcalling_status_for_options(Value{{"tokenWindow", 40000}}), ToolcallingSupportStatus::Supported);
  // The variant name keeps the C++ spelling, while the codec writes snake_case.
  EXPECT_EQ(variant_name(ToolcallingSupportStatus::UnsupportedTooSmallTokenWindow), "UnsupportedTooSmallTokenWindow");
  EXPECT_EQ(json::dump(codec::to_value(ToolcallingSupportStatus::UnsupportedLlm)), R"("unsupported_llm")");
}

// Strings are turned into numbers or removed, null is removed without a log line, and other types
// stay as they are, even ones that can be no window, such as true or [1].
TEST(NormalizeTokenWindowSetting, RepairsOrRemovesStrings) {
  struct Case {
    std::string settings;
    std::string want;
    std::string error;  // "" = nothing logged
  };
  // The limit is the largest uint64_t: 18446744073709551615 becomes a number, and one more removes
  // the key. Neighbouring keys such as "a" survive a removal.
  const std::vector<Case> cases = {
      {R"({"a":1})", R"({"a":1})", ""},
      {R"([1])", R"([1])", ""},
      {R"({"tokenWindow":null,"a":1})", R"({"a":1})", ""},
      {R"({"tokenWindow":" 18446744073709551615 "})", R"({"tokenWindow":18446744073709551615})", ""},
      {R"({"tokenWindow":"+0"})", R"({"tokenWindow":0})", ""},
      {R"({"tokenWindow":"18446744073709551616","a":1})", R"({"a":1})",
       R"(Received invalid string tokenWindow "18446744073709551616" in merged model settings. Removing invalid value.)"},
      {R"({"tokenWindow":"1_000"})", R"({})", R"(Received invalid string tokenWindow "1_000" in merged model settings.)"},
      {R"({"tokenWindow":"\t"})", R"({})",
       "Received empty string tokenWindow in merged model settings. Removing invalid value."},
      {R"({"tokenWindow":32768.5})", R"({"tokenWindow":32768.5})", ""},
      {R"({"tokenWindow":true})", R"({"tokenWindow":true})", ""},
      {R"({"tokenWindow":[1]})", R"({"tokenWindow":[1]})", ""},
  };
  for (const auto& c : cases) {
    // Parsed anew for each row, since the function changes its argument in place.
    Value settings = parse(c.settings);
    const std::string logged =
        test::captured_log([&] { commands::stream_chat_command::normalize_token_window_setting(settings); });
    EXPECT_EQ(json::dump(settings), c.want) << c.settings;
    if (c.error.empty()) {
      EXPECT_EQ(logged, "") << c.settings;
    } else {
      EXPECT_NE(logged.find("ERROR ponterra_lib::commands::stream_chat_command: " + c.error), std::string::npos)
          << c.settings << "\n" << logged;
    }
  }
}

// The second column is the largest value accepted, so "+10" passes with 10 and "11" does not.
// Surrounding blanks are trimmed, Unicode ones included, and one leading plus is allowed; a minus
// is refused even before 0. Leading zeros do not count as overflow, and digits outside ASCII are
// refused.
TEST(ParseDigitString, FollowsTheRule) {
  const std::vector<std::tuple<std::string, uint64_t, std::optional<uint64_t>>> cases = {
      {"0", 10, 0},          {"+10", 10, 10},       {"11", 10, std::nullopt}, {"\u00a0 42\u3000", 100, 42},
      {"++1", 10, std::nullopt}, {"+", 10, std::nullopt}, {"1 2", 100, std::nullopt}, {"-0", 10, std::nullopt},
      {"4294967295", UINT32_MAX, 4294967295U},   {"4294967296", UINT32_MAX, std::nullopt},
      {"00000000000000000000001", 10, 1},        {"١٢", 100, std::nullopt}};
  for (const auto& [text, max, want] : cases) EXPECT_EQ(parse_digit_string(text, max), want) << text;
}

}  // namespace
}  // namespace qel::model_engine::models::rig
