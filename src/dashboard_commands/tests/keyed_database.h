// The main database in a temporary folder with a secrets key of its own beside it, and store
// options that use that key and a short database wait.
#pragma once

#include <chrono>

#include "src/commands/tests/main_database_state.h"
#include "src/secrets_manager/database.h"

namespace qel::dashboard_commands::testing {

class KeyedDatabase : public commands::testing::MainDatabaseState {
 protected:
  void SetUp() override {
    MainDatabaseState::SetUp();
    store_.key_file = dir / "secrets.key";
    store_.wait = {.checks = 3, .interval = std::chrono::milliseconds(1)};
    ASSERT_TRUE(app::secrets_manager::create_key_file_if_missing(*store_.key_file).ok());
  }
  app::secrets_manager::StoreOptions store_;
};

}  // namespace qel::dashboard_commands::testing
