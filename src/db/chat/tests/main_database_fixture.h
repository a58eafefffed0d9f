// A main database in a temporary folder, with the thread table's definitions as the program
// applies them at start.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/docdb/database.h"

namespace qel::db::chat::testing {

class MainDatabase : public ::testing::Test {
 protected:
  MainDatabase() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("threads-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~MainDatabase() override {
    db_ = docdb::Database();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override {
    reopen();
    auto schema = db_.query(
        "DEFINE TABLE thread SCHEMALESS;\nDEFINE FIELD id ON TABLE thread TYPE string;\n"
        "DEFINE INDEX unique_id ON TABLE thread FIELDS id UNIQUE;\n"
        "DEFINE INDEX created_at ON TABLE thread FIELDS timestamp_created;\n"
        "DEFINE INDEX updated_at ON TABLE thread FIELDS timestamp_updated;\nDEFINE TABLE secrets SCHEMALESS;\n");
    ASSERT_TRUE(schema.ok()) << schema.error().message;
  }
  // Closes the store and opens it again from its folder, as a restart of the program does.
  void reopen() {
    db_ = docdb::Database();
    auto opened = docdb::Database::open(dir_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(opened).value();
    db_.use("qel_tarvel_local", "default");
  }

  std::filesystem::path dir_;
  docdb::Database db_;
};

}  // namespace qel::db::chat::testing
