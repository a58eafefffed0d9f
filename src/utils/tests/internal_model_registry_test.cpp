// The process-wide registry of the models the application loads for its own work: display-name
// byte order, replacement by model id, removal, and copies that do not reach back.
#include <gtest/gtest.h>

#include <thread>

#include "src/utils/internal_model_registry.h"

namespace qel::internal_model_registry {
namespace {

InternalModelLibraryEntry entry(std::string id, std::string name, std::string status = "loaded") {
  return {std::move(id), std::move(name), std::move(status), std::nullopt};
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& e : sorted_entries()) out.push_back(e.display_name);
  return out;
}

TEST(InternalModelRegistry, ListsByDisplayNameBytesAndReplacesById) {
  EXPECT_TRUE(sorted_entries().empty());
  upsert_entry(entry("m1", "b"));
  upsert_entry(entry("m2", "B"));
  upsert_entry(entry("m3", "a"));
  upsert_entry(entry("m4", "\xc3\xa9"));  // é: above every ASCII byte
  upsert_entry(entry("m5", "ab"));
  upsert_entry(entry("m6", "Z"));
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "Z", "a", "ab", "b", "\xc3\xa9"}));

  // The same id again: one entry, the later one, under its new name.
  upsert_entry(entry("m1", "A OCR model", "loading"));
  auto listed = sorted_entries();
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0], entry("m1", "A OCR model", "loading"));

  // A changed copy leaves the registry as it was.
  listed[0].loading_status = "failed";
  EXPECT_EQ(sorted_entries()[0].loading_status, "loading");

  remove_entry("not-there");
  EXPECT_EQ(sorted_entries().size(), 6u);
  for (const char* id : {"m1", "m2", "m3", "m4", "m5", "m6"}) remove_entry(id);
  EXPECT_TRUE(sorted_entries().empty());
}

TEST(InternalModelRegistry, ConcurrentWritersAndReadersSeeWholeEntries) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "w" + std::to_string(t) + "-" + std::to_string(i % 10);
        upsert_entry(entry(id, id, std::to_string(i)));
        for (const auto& e : sorted_entries()) EXPECT_EQ(e.model_id, e.display_name);
        if (i % 3 == 0) remove_entry(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto left = sorted_entries();
  EXPECT_TRUE(std::is_sorted(left.begin(), left.end(),
                             [](const auto& a, const auto& b) { return a.display_name < b.display_name; }));
  for (const auto& e : left) remove_entry(e.model_id);
}

}  // namespace
}  // namespace qel::internal_model_registry
