/*
 * Pins down the exact text that the JSON code writes and the exact errors it reports, mostly
 * through tables of input and expected text. The first tests cover the number formats, the next
 * ones the writers and the descriptions of values, the last ones the parser. Several tests parse
 * or build a Value and dump it again, so a change in the number format shows up in them too.
 */
#include "common/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/json_reader.h"

namespace {

using qel::json::Value;

// The digits are the fewest that read back as the same double, so 0.1 + 0.2 needs all of
// 0.30000000000000004. A whole number keeps \".0\", which marks it as a float when read again.
TEST(JsonNumbers, DoublesUseShortestDigitsAndTheExponentRule) {
  struct Case {
    double v;
    std::string_view text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The rows sit on both sides of the switch to exponents: 1e15 is written out and 1e16 is not,
  // 0.00001 is written out and 0.000001 is not. A positive exponent carries a plus sign. NaN and
  // infinity have no JSON form and become null.
  for (const Case& c : std::vector<Case>{
           {5.0, "5.0"},
           {0.0, "0.0"},
           {-0.0, "-0.0"},
           {1000.0, "1000.0"},
           {100.5, "100.5"},
           {1e15, "1000000000000000.0"},
           {1e16, "1e+16"},
           {2432902008176640000.0, "2.43290200817664e+18"},
           {7.257415615307994e306, "7.257415615307994e+306"},
           {0.00001, "0.00001"},
           {0.00000015, "1.5e-7"},
           {0.000001, "1e-6"},
           {-0.000001, "-1e-6"},
           {1.0 / 3.0, "0.3333333333333333"},
           {0.1 + 0.2, "0.30000000000000004"},
           {std::asin(1.0), "1.5707963267948966"},
           {0.017453292519943295, "0.017453292519943295"},
           {-12.0, "-12.0"},
           {nan, "null"},
           {inf, "null"},
       })
    EXPECT_EQ(qel::json::format_f64(c.v), c.text) << c.text;
}

// Unlike format_f64, whole numbers lose their \".0\" and NaN is spelled out instead of becoming
// null. 1e21 becomes a 1 followed by 21 zeros.
TEST(JsonNumbers, PlainNotationNeverUsesAnExponent) {
  EXPECT_EQ(qel::json::format_plain(2.0), "2");
  EXPECT_EQ(qel::json::format_plain(0.5), "0.5");
  EXPECT_EQ(qel::json::format_plain(1e21), "1" + std::string(21, '0'));
  EXPECT_EQ(qel::json::format_plain(-3.25), "-3.25");
  EXPECT_EQ(qel::json::format_plain(1e-7), "0.0000001");
  EXPECT_EQ(qel::json::format_plain(123456.789), "123456.789");
  EXPECT_EQ(qel::json::format_plain(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

// Shortest for a float means fewer digits than for the same value as a double: 0.1f gives \"0.1\"
// here, but 0.10000000149011612 once widened.
TEST(JsonNumbers, FloatsUseTheirOwnShortestDigits) {
  EXPECT_EQ(qel::json::format_f32(0.8125f), "0.8125");
  EXPECT_EQ(qel::json::format_f32(1.0f), "1.0");
  EXPECT_EQ(qel::json::format_f32(0.6931472f), "0.6931472");
  EXPECT_EQ(qel::json::format_f32(0.1f), "0.1");
  EXPECT_EQ(qel::json::format_f32(-0.75f), "-0.75");
  // A float widened into a JSON value shows its exact double digits.
  EXPECT_EQ(qel::json::dump(Value(static_cast<double>(0.1f))), "0.10000000149011612");
}

TEST(JsonText, WriterEscapesAndOrders) {
  // \"b\" is inserted before \"a\", yet the dump starts with \"a\": an object keeps its keys
  // sorted. Of the special bytes, 0x7f, the accented letter and the slash pass through unescaped.
  Value v = Value::object();
  v["b"] = Value::array({1, -2, 2.5, nullptr, true});
  v["a"] = std::string("q\"\\\n\t\x01\x7f é/");
  v["c"] = Value::object();
  EXPECT_EQ(qel::json::dump(v), "{\"a\":\"q\\\"\\\\\\n\\t\\u0001\x7f é/\",\"b\":[1,-2,2.5,null,true],\"c\":{}}");

  Value p = qel::json::parse(R"({"a":[1,{}],"b":[],"c":{"d":null}})").value();
  // Empty arrays and objects stay on one line in the pretty form, at any depth.
  EXPECT_EQ(qel::json::dump_pretty(p),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": [],\n  \"c\": {\n    \"d\": null\n  }\n}");

  // The text writer keeps the order it is given.
  qel::json::TextWriter w;
  // \"z\" goes before \"a\", an order a Value could not keep. The calls must come as key, then
  // value, between begin and end.
  w.begin_object();
  w.key("z");
  w.number_f32(0.5f);
  w.key("a");
  w.value(p["c"]);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"z":0.5,"a":{"d":null}})");
}

// Every byte that needs an escape is found wherever it stands in a string (strings are passed
// over eight bytes at a time): the text is the one nlohmann's writer gives.
TEST(JsonText, EscapesAtEveryPlaceOfALongString) {
  for (std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\t", "\x7f", "\xc3\xa9", " "}) {
    // Places 0 to 18 cover two full groups of eight bytes and part of the rest behind them. The
    // last three specials need no escape and must come through unchanged.
    for (size_t at = 0; at <= 18; ++at) {
      std::string text(20, 'a');
      text.replace(at, 1, special);
      // At 0, 5, 10 and 15 the string also ends in the special, which tests a second one after a
      // stretch of plain letters.
      if (at % 5 == 0) text += special;
      std::string out;
      qel::json::append_quoted(out, text);
      EXPECT_EQ(out, nlohmann::json(text).dump()) << at;
    }
  }
}

TEST(JsonText, DescriptionsOfValues) {
  EXPECT_EQ(qel::json::describe(Value()), "null");
  EXPECT_EQ(qel::json::describe(Value(false)), "boolean `false`");
  EXPECT_EQ(qel::json::describe(Value(-1)), "integer `-1`");
  EXPECT_EQ(qel::json::describe(Value(0.5)), "floating point `0.5`");
  EXPECT_EQ(qel::json::describe(Value(1.0)), "floating point `1.0`");
  // A literal passed as a char pointer ends at its first zero byte, so \"z\" never arrives. The
  // next line gives the length 3 and keeps the zero, shown as \\0.
  EXPECT_EQ(qel::json::describe(Value("a\"\\\n\x1b\x00z")), "string \"a\\\"\\\\\\n\\u{1b}\"");
  EXPECT_EQ(qel::json::describe(Value(std::string("a\0b", 3))), "string \"a\\0b\"");
  EXPECT_EQ(qel::json::describe(Value::array()), "sequence");
  EXPECT_EQ(qel::json::describe(Value::object()), "map");
}

TEST(JsonParse, ValuesAndNumberKinds) {
  // Covers a duplicate key, where the last value wins, and the edges of the number kinds.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it becomes a
  // double; -0 does too, as an integer would lose the sign.
  auto v = qel::json::parse(" {\"b\": [1, -1, 1.0, -0, 18446744073709551616, 1E2], \"a\": \"\\ud83d\\ude00\\/\", "
                            "\"a\": \"last\"} ");
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(qel::json::dump(*v), R"({"a":"last","b":[1,-1,1.0,-0.0,1.8446744073709552e+19,100.0]})");
  const Value& b = (*v)["b"];
  EXPECT_TRUE(b[0].is_number_unsigned());
  // is_number_integer holds for unsigned values as well; the value 1 above is checked with the
  // narrower question.
  EXPECT_TRUE(b[1].is_number_integer());
  EXPECT_TRUE(b[2].is_number_float());
  EXPECT_TRUE(b[3].is_number_float());
  EXPECT_EQ(qel::json::parse(R"("\ud83d\ude00")").value(), Value("\xF0\x9F\x98\x80"));
}

TEST(JsonParse, SyntaxErrorsCarryPositions) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // 128 levels of nesting are the most the parser accepts. With 129 it stops at the bracket that
  // goes too deep, hence column 129.
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // Columns count from 1 and name the byte where parsing stopped: in \"[1,]\" the bracket at
  // column 4. At the end of input it is the last byte read, so \"[1\" gives column 2 and an empty
  // text column 0.
  for (const Case& c : std::vector<Case>{
           {"", "EOF while parsing a value at line 1 column 0"},
           {"[1,]", "trailing comma at line 1 column 4"},
           {"{\"a\":1,}", "trailing comma at line 1 column 8"},
           {"[1 2]", "expected `,` or `]` at line 1 column 4"},
           {"{\"a\" 1}", "expected `:` at line 1 column 6"},
           {"{1:2}", "key must be a string at line 1 column 2"},
           {"01", "invalid number at line 1 column 2"},
           {"1.", "EOF while parsing a value at line 1 column 2"},
           {"1.x", "invalid number at line 1 column 3"},
           {"-", "invalid number at line 1 column 1"},
           {"1e400", "number out of range at line 1 column 5"},
           {"nul", "EOF while parsing a value at line 1 column 3"},
           {"nulx", "expected ident at line 1 column 4"},
           {"\"a\\x\"", "invalid escape at line 1 column 4"},
           {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
           {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
           {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
           {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
           {"\"abc", "EOF while parsing a string at line 1 column 4"},
           {"[1", "EOF while parsing a list at line 1 column 2"},
           {"{\n\"a\":\n}", "expected value at line 3 column 1"},
           {"{} x", "trailing characters at line 1 column 4"},
           {deep_ok, ""},
           {too_deep, "recursion limit exceeded at line 1 column 129"},
       }) {
    auto v = qel::json::parse(c.text);
    // A successful parse is mapped to an empty text, so the row with an empty error means the
    // input is accepted.
    EXPECT_EQ(v.ok() ? std::string() : v.error().message, c.error) << c.text;
  }
}

}  // namespace
