// A real main database in a temporary folder, published as the process-wide database the document
// tools read threads from, with thread records, chunk rows (with their extension marks) and a
// query embedder whose similarities the test chooses (src/vector_db/tests/chunk_store.h).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/db/chat/thread_store.h"
#include "src/db/main_database.h"
#include "src/utils/log_buffer.h"
#include "src/model_engine/rig_tools/tool_turn_context.h"
#include "src/vector_db/chunk_lists.h"
#include "src/vector_db/tests/chunk_store.h"

namespace qel::model_engine::rig_tools::test {

// The process-wide database state can be published once; every test fills it anew.
inline std::shared_ptr<app::DatabaseState> published_database() {
  // The static initialiser runs once per process, on the first call, and reuses a state that is
  // already published.
  static const std::shared_ptr<app::DatabaseState> state = [] {
    auto s = app::global_db();
    if (!s) {
      s = std::make_shared<app::DatabaseState>();
      app::set_global_db(s);
    }
    // Read back instead of returning `s`, so that the tests fill the very state that is published.
    return app::global_db();
  }();
  return state;
}

// Gives each test a database folder of its own and a `turn_` for thread "t1". No thread is stored
// up front, so a test that needs one calls `add_thread` first.
class DocumentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("qel-rig-tools-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    // Clears what an earlier run with the same process id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = app::open_main_database(dir_ / "db");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // `add_thread` and `add_chunk` write through this handle; the tools read the same database
    // through the published state.
    db_ = *opened;
    **published_database()->write() = *db_;
    // The "model" folder named below is never created, so a search without `embedder_` fails on
    // the missing model.
    vectors_ = std::make_shared<app::VectorDbState>();
    **vectors_->write() = app::VectorDB{published_database(), dir_ / "model"};
    embedder_ = std::make_shared<vector_db::testing::AxisEmbedder>();
    turn_ = ToolTurnContext{"t1", vectors_, embedder_};
  }
  // The published state outlives the test, so it is emptied, and the database handles are let go
  // before the folder is deleted.
  void TearDown() override {
    **published_database()->write() = std::nullopt;
    vectors_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  void add_thread(const std::string& id, std::vector<std::string> files) {
    db::chat::ThreadData t = db::chat::ThreadData::make_default();
    t.id = id;
    t.files = std::move(files);
    auto created = db::chat::create_thread_record(*db_, db::RecordId{"thread", id}, db::chat::thread_with_record_ids(t));
    ASSERT_TRUE(created.ok()) << created.error().message;
  }

  struct Row {
    std::string file;
    uint32_t seq = 0;
    std::string content;
    float similarity = 0;
    std::optional<std::string> extension_id{};
    std::optional<bool> hidden{};
  };
  // The wanted score is turned into a vector with that similarity to the test embedder's query, so
  // a test sets the ranking directly.
  void add_chunk(const Row& row) {
    db::vector_db::TextEmbeddingChunk chunk;
    chunk.file_name = row.file;
    chunk.seq = row.seq;
    chunk.content = row.content;
    chunk.embedding = vector_db::testing::vector_with_similarity(row.similarity);
    chunk.extension_id = row.extension_id;
    chunk.hidden_from_document_list = row.hidden;
    auto answer = db_->query("CREATE text_embedding_chunk CONTENT $row;",
                             docdb::Params{{"row", vector_db::text_embedding_chunk_to_value(chunk)}});
    // The query can succeed as a whole while its statement fails, so both levels are checked.
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    ASSERT_TRUE(answer->at(0).ok()) << answer->at(0).error().message;
  }

  // The metadata of the log store's last entry with this message, "timestamp" removed.
  static nlohmann::json last_log(const std::string& message) {
    const std::string text = app::log_buffer::render_text();
    const std::string head = "] " + message + "\n  Metadata: ";
    // Searching from the end finds the newest entry, since earlier calls may have logged the same
    // message.
    const size_t at = text.rfind(head);
    if (at == std::string::npos) return nullptr;
    const size_t start = at + head.size();
    // The metadata is one line of JSON; without a final newline `substr` stops at the end of the
    // text.
    nlohmann::json meta = nlohmann::json::parse(text.substr(start, text.find('\n', start) - start));
    meta.erase("timestamp");
    return meta;
  }

  std::filesystem::path dir_;
  std::optional<docdb::Database> db_;
  std::shared_ptr<app::VectorDbState> vectors_;
  std::shared_ptr<vector_db::testing::AxisEmbedder> embedder_;
  ToolTurnContext turn_;
};

}  // namespace qel::model_engine::rig_tools::test
