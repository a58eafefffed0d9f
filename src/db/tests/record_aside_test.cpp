// Putting a record the store can no longer read aside: only a read error of a damaged record puts
// it aside, the record keeps its bytes under its new key, and one WARN line names where it is kept.
#include "src/db/record_aside.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "src/db/chat/tests/main_database_fixture.h"
#include "testing/store_damage.h"

namespace qel::app::db_utils {
namespace {

using RecordAside = db::chat::testing::MainDatabase;

constexpr AsideWarning kWarning{"record_aside_test", "The record no longer reads ({why}); it is kept as {aside}"};
const docdb::RecordId kRecord{"secrets", "main"};

// The WARN lines logged while `run` runs.
template <class F>
std::vector<std::string> warned(F&& run) {
  if (!log::installed()) {
    EXPECT_TRUE(log::install({.ansi = false, .filter = log::Filter::parse("warn")}).ok());
  }
  ::testing::internal::CaptureStdout();
  run();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" WARN ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST_F(RecordAside, OnlyADamagedRecordIsPutAsideAndNamedOnce) {
  ASSERT_TRUE(db_.upsert(kRecord, docdb::Object{{"held", docdb::Value("marker-kept")}}).ok());
  // Another read error is the caller's: nothing moves, nothing is logged.
  std::vector<std::string> lines = warned([&] {
    auto aside = set_unreadable_record_aside(db_, kRecord, Error("the disk is busy"), kWarning);
    ASSERT_TRUE(aside.ok());
    EXPECT_FALSE(*aside);
  });
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(db_.select(kRecord).ok());

  db_ = docdb::Database();
  ASSERT_TRUE(::qel::testing::replace_stored_bytes(dir_, "secrets", "main", "marker-kept", "mar\xff\xfe" "er-kept"));
  reopen();
  auto read = db_.select(kRecord);
  ASSERT_FALSE(read.ok());
  lines = warned([&] {
    auto aside = set_unreadable_record_aside(db_, kRecord, read.error(), kWarning);
    ASSERT_TRUE(aside.ok()) << aside.error().message;
    EXPECT_TRUE(*aside);
  });
  ASSERT_EQ(lines.size(), 1u);
  const size_t kept_at = lines[0].find("it is kept as secrets:main_unreadable_");
  EXPECT_NE(kept_at, std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("record_aside_test: The record no longer reads (" + read.error().message + ")"), std::string::npos)
      << lines[0];
  const std::string key = lines[0].substr(kept_at + std::string("it is kept as secrets:").size());
  EXPECT_TRUE(db_.select(kRecord).value().is_none());
  auto kept = db_.select({"secrets", key});
  ASSERT_FALSE(kept.ok()) << key;  // still its own damaged bytes
  EXPECT_EQ(kept.error().kind, docdb::kDamagedRecordKind);

  // Gone already (put aside by a call beside this one): nothing more to keep, nothing logged.
  lines = warned([&] {
    auto aside = set_unusable_record_aside(db_, kRecord, "gone", kWarning);
    ASSERT_TRUE(aside.ok());
    EXPECT_FALSE(aside->has_value());
  });
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace qel::app::db_utils
