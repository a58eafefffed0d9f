// A writer process killed with SIGKILL in the middle of writing: every transaction it saw
// committed is there after reopening, no transaction is there in part, and the file is sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/docdb/tests/test_util.h"

namespace qel::docdb {
namespace {

using testing::TempDir;

// Child: alternately a single create and a transaction of five creates; after each commit the
// number of the batch goes down the pipe. Never returns.
[[noreturn]] void writer_child(const std::filesystem::path& folder, int fd) {
  auto db = Database::open(folder);
  if (!db.ok()) _exit(3);
  db->use("ns", "db");
  if (!db->query("DEFINE FIELD v ON TABLE row TYPE array<float>; DEFINE INDEX h ON row FIELDS v HNSW DIMENSION 4").ok())
    _exit(4);
  for (int batch = 0;; ++batch) {
    if (batch % 2 == 0) {
      Object content{{"batch", Value(batch)}, {"v", Value(Array{Value(1.0), Value(batch), Value(0.5), Value(2)})}};
      if (!db->create(RecordId{"row", std::to_string(batch) + "-0"}, Value(content)).ok()) _exit(5);
    } else {
      auto tx = db->begin();
      if (!tx.ok()) _exit(6);
      for (int i = 0; i < 5; ++i)
        if (!tx->create(RecordId{"row", std::to_string(batch) + "-" + std::to_string(i)},
                        Value(Object{{"batch", Value(batch)}, {"pad", Value(std::string(2000, 'x'))}}))
                 .ok())
          _exit(7);
      if (!tx->commit().ok()) _exit(8);
    }
    if (write(fd, &batch, sizeof batch) != sizeof batch) _exit(9);
  }
}

TEST(DurabilityTest, KilledWriterLosesNoCommittedTransaction) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    writer_child(dir.path(), fds[1]);
  }
  close(fds[1]);
  int last = -1, got = 0;
  while (last < 60 && read(fds[0], &got, sizeof got) == sizeof got) last = got;
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  // Batches the child finished after the last one we read may also be there; none in part.
  while (read(fds[0], &got, sizeof got) == sizeof got) last = got;
  close(fds[0]);
  ASSERT_GE(last, 60);

  auto db = Database::open(dir.path());
  ASSERT_TRUE(db.ok()) << db.error().message;
  db->use("ns", "db");
  auto rows = db->query("SELECT batch FROM row");
  ASSERT_TRUE(rows.ok() && (*rows)[0].ok());
  std::map<int64_t, int> per_batch;
  for (const auto& r : (*rows)[0]->as_array()) per_batch[r.get("batch").as_int()]++;
  for (int b = 0; b <= last; ++b) {
    ASSERT_TRUE(per_batch.count(b)) << "committed batch " << b << " lost";
  }
  for (const auto& [b, n] : per_batch) EXPECT_EQ(n, b % 2 == 0 ? 1 : 5) << "batch " << b << " stored in part";
  auto check = db->query("SELECT id FROM row WHERE v <|1|> [1, 3, 0.5, 2]");
  ASSERT_TRUE(check.ok() && (*check)[0].ok());
  ASSERT_EQ((*check)[0]->as_array().size(), 1u);
  EXPECT_EQ((*check)[0]->as_array()[0].get("id"), Value(RecordId{"row", "4-0"}));
  *db = Database();

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / kStoreFileName).c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

}  // namespace
}  // namespace qel::docdb
