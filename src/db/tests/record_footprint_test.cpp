// The main store reports what every statement touches to the call it runs for, whatever code sends
// it: a direct query elsewhere is checked against the call's turns like the store functions are.
#include "src/db/record_footprint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/footprint.h"
#include "src/db/chat/thread_store.h"
#include "src/db/main_database.h"

namespace qel::db {
namespace {

using footprint::listing_key;
using footprint::thing_key;
using footprint::Turn;

// Opens a fresh main database in a temporary folder for each test, with the footprint check on and
// the thing of each violation collected in seen_.
class RecordFootprint : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check goes on before the database is opened, because watch_main_store installs no
    // observer while it is off.
    was_checking_ = footprint::check_on();
    footprint::on_violation([this](const footprint::Violation& v) { seen_.push_back(v.thing); });
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("record-footprint-" + std::to_string(rd()));
    auto opened = app::open_main_database(dir_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(opened).value();
    // Seeding runs outside a footprint scope, so report finds no current call and these statements
    // leave nothing in seen_.
    auto seeded = db_.query(
        "CREATE thread:a SET title = 'a'; CREATE thread:b SET title = 'b'; "
        "CREATE text_embedding_chunk:c1 SET fileName = 'x.pdf', seq = 0; "
        "CREATE settings:settings SET json = {}; CREATE agent:g SET name = 'g'");
    ASSERT_TRUE(seeded.ok());
  }
  void TearDown() override {
    // The handler captures this fixture, so it is removed before the fixture is destroyed.
    footprint::on_violation(nullptr);
    // Assigning an empty handle lets go of the database before its folder is deleted.
    db_ = docdb::Database();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // The rest of the executable runs with the check as its environment set it.
    if (!was_checking_) footprint::check_off();
  }

  // What check_on returned in SetUp; TearDown switches the check off only when this is false.
  bool was_checking_ = false;
  std::vector<std::string> seen_;
  std::filesystem::path dir_;
  docdb::Database db_;
};

// Each row runs its statements under a call that holds just the row's turns, then compares the
// violations exactly, so order and repeats count.
TEST_F(RecordFootprint, EveryStatementIsCheckedAgainstTheCallsTurns) {
  // A violation reads as the thing, a space and the identity. A thread's identity carries its
  // table, hence "thread thread:b"; settings has none, hence the trailing space in "settings ".
  struct Case {
    const char* what;
    std::map<std::string, Turn> turns;
    std::function<void(docdb::Database&)> run;
    std::vector<std::string> violations;
  };
  const std::string thread_a = thing_key("thread", "thread:a");
  // Moving the settings record gives two violations because the old and the new key both map to
  // the one settings thing. Making a chunk of y.pdf is held against the listing of documents,
  // since the call has a turn on x.pdf only.
  const Case cases[] = {
      {"a typed read of the thread named", {{thread_a, Turn::Read}},
       [](docdb::Database& db) { (void)db.select({"thread", "a"}); }, {}},
      {"a typed read of another thread", {{thread_a, Turn::Read}},
       [](docdb::Database& db) { (void)db.select({"thread", "b"}); }, {"thread thread:b"}},
      {"a direct query over the threads", {{thread_a, Turn::Read}},
       [](docdb::Database& db) { (void)db.query("SELECT title FROM thread"); }, {"thread (the listing)"}},
      {"a write inside a transaction under a read turn", {{thread_a, Turn::Read}},
       [](docdb::Database& db) {
         // The update is reported although the transaction is cancelled afterwards: what counts is
         // that the statement touched the record.
         auto tx = db.begin();
         ASSERT_TRUE(tx.ok());
         (void)tx->query("UPDATE thread:a SET title = 'z'");
         (void)tx->cancel();
       },
       {"thread thread:a"}},
      {"a new thread made and read back", {{listing_key("thread"), Turn::WriteOne}},
       [](docdb::Database& db) {
         // A WriteOne turn on the listing covers a record the call makes itself, so reading
         // thread:n back is no violation even though no turn names it.
         ASSERT_TRUE(chat::create_thread_record(db, RecordId{"thread", "n"}, {}).ok());
         (void)chat::select_thread(db, RecordId{"thread", "n"});
       },
       {}},
      {"settings moved aside under a read turn", {{thing_key("settings", {}), Turn::Read}},
       [](docdb::Database& db) { (void)db.move_record({"settings", "settings"}, "settings_aside"); },
       {"settings ", "settings "}},
      {"a document's chunks by their file name", {{thing_key("document", "x.pdf"), Turn::Write}},
       [](docdb::Database& db) { (void)db.query("CREATE text_embedding_chunk:c2 SET fileName = 'x.pdf', seq = 1"); },
       {}},
      {"another document's chunk", {{thing_key("document", "x.pdf"), Turn::Write}},
       [](docdb::Database& db) { (void)db.query("CREATE text_embedding_chunk:c3 SET fileName = 'y.pdf', seq = 0"); },
       {"document (the listing)"}},
      {"a search of the chunks named by its caller", {{thing_key("document", "x.pdf"), Turn::Read}},
       [](docdb::Database& db) {
         // Without this scope the query would count as a read of the whole listing, which a turn
         // on x.pdf does not cover. It needs a variable name: an unnamed temporary would end
         // before the query runs.
         const NamedByCaller named("text_embedding_chunk");
         (void)db.query("SELECT * FROM text_embedding_chunk WHERE fileName = 'x.pdf'");
       },
       {}},
      {"a table of no named kind", {}, [](docdb::Database& db) { (void)db.select({"agent", "g"}); },
       {"record of agent g"}},
  };
  for (const Case& c : cases) {
    seen_.clear();
    {
      // The scope makes the call current for the statements inside this block and ends before the
      // result is compared.
      const footprint::Scope under(
          std::make_shared<footprint::Call>("test_command", "test_command: row", c.turns, std::vector<std::string>{}));
      c.run(db_);
    }
    EXPECT_EQ(seen_, c.violations) << c.what;
  }
}

}  // namespace
}  // namespace qel::db
