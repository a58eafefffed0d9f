// Reading the headless program's answers in the extension program tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::extensions::testing {

// The answer's value; a failed answer fails the test.
inline nlohmann::json value_of(const nlohmann::json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("value", nlohmann::json());
}

// The ids of a list of extension descriptions, in order.
inline std::vector<std::string> ids(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& info : list) out.push_back(info["id"]);
  return out;
}

}  // namespace qel::extensions::testing
