// The store's observer hears every record and table a statement touches, on every road.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/docdb/observe.h"
#include "platform/docdb/tests/test_util.h"

namespace qel::docdb {
namespace {

using testing::TempDir;

// Gives each kind of touch the word that the expected lists use, so what an observer hears can be
// compared as plain strings. The first test runs each case on a newly seeded store, with an
// observer attached only while the case runs, and compares the lines heard with those expected, in
// order. The second reads the content handed over with a touch instead of its kind.
std::string word(Touch::Kind k) {
  switch (k) {
    case Touch::Kind::Read: return "read";
    case Touch::Kind::Write: return "write";
    case Touch::Kind::Made: return "made";
    case Touch::Kind::ListingRead: return "listing read";
    case Touch::Kind::ListingWrite: return "listing write";
  }
  // Reached only by a value outside the kinds above; no expected line starts with "?", so such a
  // touch fails its case.
  return "?";
}

struct Case {
  const char* name;
  // Results are thrown away inside most cases: what counts is the touches, so a call may fail, as
  // the update of the missing t:z may, and still be compared.
  std::function<void(Database&)> run;
  std::vector<std::string> heard;
};

TEST(Observer, EveryRoadTellsWhatItTouches) {
  // A table-wide update is heard as one listing read and then a write for each record matched:
  // `WHERE n = 1` matches t:a alone. A table-wide delete is heard as a single listing write that
  // names no record.
  const std::vector<Case> cases = {
      {"select a record", [](Database& db) { (void)db.query("SELECT * FROM t:a"); }, {"read t:a"}},
      {"select a table", [](Database& db) { (void)db.query("SELECT * FROM t WHERE n = 1"); }, {"listing read t"}},
      {"a sub-select", [](Database& db) { (void)db.query("SELECT (SELECT * FROM u) AS x FROM t:a"); },
       {"read t:a", "listing read u"}},
      {"rows one at a time",
       [](Database& db) { (void)db.query_rows("SELECT * FROM t", {}, [](Value&) { return true; }); },
       {"listing read t"}},
      {"typed select", [](Database& db) { (void)db.select({"t", "a"}); }, {"read t:a"}},
      {"typed create", [](Database& db) { (void)db.create(RecordId{"t", "c"}, Value(Object{})); }, {"made t:c"}},
      {"typed upsert of a new record", [](Database& db) { (void)db.upsert({"t", "c"}, Value(Object{})); },
       {"made t:c"}},
      {"typed upsert of a stored record", [](Database& db) { (void)db.upsert({"t", "a"}, Value(Object{})); },
       {"write t:a"}},
      {"typed update of a missing record", [](Database& db) { (void)db.update({"t", "z"}, Value(Object{})); },
       {"write t:z"}},
      {"typed remove", [](Database& db) { (void)db.remove({"t", "a"}); }, {"write t:a"}},
      {"insert", [](Database& db) { (void)db.query("INSERT INTO t {id: 'i', n: 3}"); }, {"made t:i"}},
      {"update over a table", [](Database& db) { (void)db.query("UPDATE t SET n = 5 WHERE n = 1"); },
       {"listing read t", "write t:a"}},
      {"delete over a table", [](Database& db) { (void)db.query("DELETE t WHERE n = 2"); }, {"listing write t"}},
      {"inside a transaction",
       [](Database& db) {
         auto tx = db.begin();
         // A failed assertion here leaves only the lambda; the loop below still detaches the
         // observer and compares.
         ASSERT_TRUE(tx.ok());
         (void)tx->upsert({"t", "b"}, Value(Object{}));
         (void)tx->query("SELECT * FROM u");
         ASSERT_TRUE(tx->commit().ok());
       },
       {"write t:b", "listing read u"}},
      {"a computed field given to the records stored",
       [](Database& db) { (void)db.query("DEFINE FIELD m ON TABLE t VALUE [n]"); },
       {"listing read t", "write t:a", "write t:b"}},
      {"an index built over the records stored",
       [](Database& db) { (void)db.query("DEFINE INDEX by_n ON TABLE t FIELDS n"); }, {"listing read t"}},
      {"lists stored so far kept as rows from then on",
       [](Database& db) {
         (void)db.query("UPDATE t:b SET l = [1, 2]");
         (void)db.query("DEFINE FIELD l ON TABLE t TYPE array AS ROWS");
       },
       {"write t:b", "listing read t", "write t:b"}},
      {"vectors stored so far packed from then on",
       [](Database& db) {
         (void)db.query("UPDATE t:a SET v = [0.5, 1.5]");
         (void)db.query("DEFINE FIELD v ON TABLE t TYPE array<float>");
       },
       {"write t:a", "listing read t", "write t:a"}},
      {"an unchanged index defined again",
       [](Database& db) {
         (void)db.query("DEFINE INDEX by_n ON TABLE t FIELDS n");
         (void)db.query("DEFINE INDEX by_n ON TABLE t FIELDS n");
       },
       {"listing read t"}},
      {"a record moved aside", [](Database& db) { (void)db.move_record({"t", "a"}, "aside"); },
       {"write t:a", "made t:aside"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps t:c or t:aside unused, so "made" can't turn into "write"
    // because of an earlier case.
    TempDir dir;
    auto opened = Database::open(dir.path());
    ASSERT_TRUE(opened.ok());
    Database db = *opened;
    db.use("n", "d");
    // Seeded before the observer is attached; otherwise every list would begin with the touches of
    // these three creates.
    testing::run_ok(db, "CREATE t:a SET n = 1; CREATE t:b SET n = 2; CREATE u:x SET n = 1");
    std::mutex mu;
    std::vector<std::string> heard;
    observe(db, [&](const Touch& t) {
      std::lock_guard lock(mu);
      EXPECT_EQ(t.ns, "n");
      EXPECT_EQ(t.db, "d");
      // A touch of a whole table has an empty key and gives "listing read t"; one of a record
      // gives "read t:a".
      heard.push_back(word(t.kind) + " " + std::string(t.table) + (t.key.empty() ? "" : ":" + std::string(t.key)));
    });
    c.run(db);
    // The observer holds `mu` and `heard` by reference, and both are destroyed before `db` at the
    // end of the round, so it is replaced first.
    observe(db, {});
    EXPECT_EQ(heard, c.heard);
  }
}

TEST(Observer, WrittenContentIsAtHand) {
  TempDir dir;
  auto opened = Database::open(dir.path());
  ASSERT_TRUE(opened.ok());
  Database db = *opened;
  db.use("n", "d");
  std::vector<std::string> names;
  observe(db, [&](const Touch& t) {
    // Content may be null, and `at` needs the field to be present, hence both checks.
    if (t.content && t.content->count("file")) names.push_back(t.content->at("file").as_string());
  });
  testing::run_ok(db, "CREATE c:1 SET file = 'a.txt'; UPSERT c:1 CONTENT {file: 'b.txt'}");
  // Exactly two names, in statement order: a touch repeated with its content would add a third.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
}

}  // namespace
}  // namespace qel::docdb
