// Table-driven checks of declared records: each input is read with the borrowed and the owned
// reader, which must agree (and the borrowed one must leave its input unchanged).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/json_reader.h"

namespace qel::testing {

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The error text of reading `text` as T, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  const json::Value input = parse_json(text);
  json::Value borrowed = input;
  auto b = codec::from_value<T>(borrowed);
  EXPECT_EQ(borrowed, input) << "a borrowed read changed its input: " << text;
  auto o = codec::from_value<T>(json::Value(input));
  EXPECT_EQ(b.ok(), o.ok()) << text;
  if (!b.ok() && !o.ok()) {
    EXPECT_EQ(b.error().message, o.error().message) << text;
  }
  return b.ok() ? std::string() : b.error().message;
}

struct ReadCase {
  std::string_view input;
  std::string_view error;  // empty: the input reads
};

template <class T>
void check_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read_error<T>(c.input), c.error) << c.input;
}

// The keys a default value of T is written with, in writing order.
template <class T>
std::vector<std::string> written_keys() {
  const auto text = nlohmann::ordered_json::parse(codec::to_text(T{}));
  std::vector<std::string> keys;
  for (const auto& [key, _] : text.items()) keys.push_back(key);
  return keys;
}

// Reads a value that must read.
template <class T>
T read_ok(std::string_view text) {
  auto r = codec::from_value<T>(parse_json(text));
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : T{};
}

}  // namespace qel::testing
