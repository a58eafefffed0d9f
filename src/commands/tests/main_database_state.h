// The main database in a temporary folder, opened as the program opens it and published in a
// shared database state; open() again is a restart of the program on the same folder.
#pragma once

#include <memory>

#include "src/commands/tests/temp_folder.h"
#include "src/db/main_database.h"

namespace qel::commands::testing {

class MainDatabaseState : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    open();
  }
  void TearDown() override {
    state_.reset();
    TempFolderTest::TearDown();
  }
  // A fresh state with the database published.
  void open() {
    state_.reset();
    state_ = std::make_shared<app::DatabaseState>();
    publish();
  }
  void publish() {
    auto db = app::open_main_database(dir / "main_db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    **state_->write() = std::move(db).value();
  }
  docdb::Database db() {
    docdb::Database handle = ***state_->read();
    return handle;
  }

  std::shared_ptr<app::DatabaseState> state_;
};

}  // namespace qel::commands::testing
