// Document writes over a real main database with the tiny embedding model, and the embedding
// model's bootstrap download from the model hub stand-in.
#include "src/vector_db/document_store.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/commands/tests/temp_folder.h"
#include "src/download_manager/download_manager.h"
#include "src/download_manager/download_registry.h"
#include "src/vector_db/embedding_bootstrap.h"
#include "src/vector_db/tests/chunk_store.h"
#include "testing/embedding_model.h"
#include "testing/fake_model_hub.h"

namespace qel::vector_db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::vector_db::TextEmbeddingChunk;

// Keeps the order of the rows, so a result can be compared with an ordered list.
std::vector<std::string> contents(const std::vector<ChunkRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.content);
  return out;
}

// A real database plus the tiny model, placed with its ref in the store's own model folder, so
// chunks can be embedded without a download.
class DocumentStore : public commands::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // Has to come first: store() reads through this pointer, and the model is written to the
    // folder it names.
    chunks = std::make_unique<testing::ChunkStore>(dir / "db");
    ASSERT_TRUE(qel::testing::write_tiny_embedding_model(text_embedding::model_snapshot_dir(store().model_dir)).ok());
    ASSERT_TRUE(text_embedding::write_model_ref(store().model_dir).ok());
  }
  void TearDown() override {
    // Lets go of the database before the base class tears down the folder it was opened in.
    chunks.reset();
    TempFolderTest::TearDown();
  }
  const app::VectorDB& store() const { return chunks->store(); }
  std::vector<std::string> stored(const std::string& name) { return contents(document_chunks(store(), name).value()); }
  std::unique_ptr<testing::ChunkStore> chunks;
};

TEST_F(DocumentStore, RowsAreChunksOfTheTextEmbeddedForStorage) {
  // The limit of 25 forces the split: the first section has 5 + 2 + 15 = 22 characters and the
  // second 5 + 2 + 16 = 23, so each fits alone but both together do not.
  auto rows = build_chunk_rows(store(), "a.md", "# One\n\nfirst part here\n\n# Two\n\nsecond part here", 25,
                               ChunkOptions{"extension_document_snapshot", "ext.id", true});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  auto model = load_embedding_model(store());
  ASSERT_TRUE(model.ok());
  for (uint32_t i = 0; i < 2; ++i) {
    const TextEmbeddingChunk& row = (*rows)[i];
    EXPECT_EQ(row.seq, i);
    EXPECT_EQ(row.file_name, "a.md");
    EXPECT_FALSE(row.id.has_value());
    EXPECT_EQ(row.source, "extension_document_snapshot");
    EXPECT_EQ(row.extension_id, "ext.id");
    EXPECT_EQ(row.hidden_from_document_list, true);
    // Embedding the stored content again must give the very same numbers, which ties the row to
    // the storage form of the embedding and to its own content, not to the whole text.
    EXPECT_EQ(row.embedding, *text_embedding::embed_for_storage(*model->model, row.content));
  }
  EXPECT_EQ((*rows)[0].content, "# One\n\nfirst part here");
  auto plain = build_chunk_rows(store(), "a.md", "text", 25, std::nullopt);
  ASSERT_TRUE(plain.ok());
  // Without options a row carries none of the three owner fields.
  EXPECT_FALSE(plain->front().source || plain->front().extension_id || plain->front().hidden_from_document_list);

  // Text of nothing but whitespace is an error rather than an empty list of rows.
  auto none = build_chunk_rows(store(), "blank.md", " \n\t ", 25, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "Document extraction produced no chunks for blank.md");
}

TEST_F(DocumentStore, InsertAddsReplaceSwapsDeleteRemoves) {
  ASSERT_TRUE(insert_document_chunks(store(), "/x/report.md", "alpha", 100).ok());
  // Documents are told apart by file name alone, so this insert adds a second row to the same
  // document instead of starting another one.
  ASSERT_TRUE(insert_document_chunks(store(), "/y/report.md", "beta", 100).ok());  // same name, other folder
  EXPECT_EQ(stored("report.md").size(), 2u);
  // Ingesting replaces where inserting adds: both earlier rows go, although they came from other
  // folders.
  ASSERT_TRUE(ingest_document_chunks(store(), "/z/report.md", "gamma", 100, std::nullopt).ok());
  EXPECT_EQ(stored("report.md"), std::vector<std::string>{"gamma"});
  ASSERT_TRUE(ingest_document_chunks(store(), "other.md", "delta", 100, std::nullopt).ok());

  // Searching with the local model finds the rows it stored.
  auto hits = similarity_search({"report.md"}, store(), "gamma", std::nullopt, *local_text_embedder());
  ASSERT_TRUE(hits.ok()) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  // A tolerance of 1.0 around 0 accepts the whole cosine range from -1 to 1; the test pins which
  // row is found, not its score.
  EXPECT_NEAR(hits->front().similarity, 0.0, 1.0);

  // The folder differs from all those used above, yet the rows go, because just the last component
  // counts.
  ASSERT_TRUE(delete_document_chunks(store(), "/elsewhere/report.md").ok());
  EXPECT_TRUE(stored("report.md").empty());
  EXPECT_EQ(stored("other.md"), std::vector<std::string>{"delta"});
  EXPECT_TRUE(delete_document_chunks(store(), "never.md").ok());  // a name without rows
  EXPECT_TRUE(stored("never.md").empty());
  // A path ending in ".." names no file, so this fails, unlike a valid name that merely has no
  // rows.
  auto nameless = delete_document_chunks(store(), "/a/..");
  ASSERT_FALSE(nameless.ok());
  EXPECT_EQ(nameless.error().message, "should have a filename");
}

TEST_F(DocumentStore, AReplaceWhoseInsertFailsKeepsTheOldRows) {
  ASSERT_TRUE(ingest_document_chunks(store(), "keep.md", "first version", 100, std::nullopt).ok());
  TextEmbeddingChunk bad;
  bad.file_name = "keep.md";
  bad.content = "wrong width";
  bad.embedding = {1.0f, 0.0f, 0.0f};  // the vector index takes 768 values only
  // Called directly with a handmade row, since build_chunk_rows would embed with the model and
  // give vectors of its width.
  auto replaced = replace_document_rows(store(), "keep.md", {bad});
  ASSERT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().message.find("dimension"), std::string::npos) << replaced.error().message;
  // The old row is still there, so the removal of old rows and the failed insert took effect
  // together or not at all.
  EXPECT_EQ(stored("keep.md"), std::vector<std::string>{"first version"});
}

TEST(DocumentNames, FileNameOfAPath) {
  // A trailing slash and a trailing "/." are ignored, so "/docs/a.txt/." still gives "a.txt".
  const std::pair<std::string, std::string> named[] = {
      {"/docs/report.v2.pdf", "report.v2.pdf"}, {"report.pdf", "report.pdf"}, {"/docs/dir/", "dir"},
      {"/docs/a.txt/.", "a.txt"},               {"./x", "x"}};
  for (const auto& [path, name] : named) EXPECT_EQ(file_name_string(path).value(), name) << path;
  for (const char* path : {"", "/", "/docs/..", ".", ".."}) EXPECT_FALSE(file_name_string(path).ok()) << path;
  // The invalid byte becomes U+FFFD, which is the three bytes EF BF BD in UTF-8, so the name can
  // be stored as text.
  EXPECT_EQ(file_name_string(std::string("/d/bad\xff.txt")).value(), "bad\xEF\xBF\xBD.txt");
}

// Compares the returned locks themselves. The copy holds the same DatabaseState pointer as the
// store, and writers going through either one must meet at the same lock for a name.
TEST(DocumentLocks, OneLockPerNameSharedByCopiesOfTheStore) {
  app::VectorDB store{std::make_shared<app::DatabaseState>(), "/m"};
  const app::VectorDB copy = store;
  EXPECT_EQ(document_lock(store, "a.pdf"), document_lock(copy, "a.pdf"));
  EXPECT_NE(document_lock(store, "a.pdf"), document_lock(store, "b.pdf"));
}

// ---- the bootstrap ----

struct RecordedEvents {
  // Guards the list, which the emitter appends to from the download side while a test thread reads
  // it; all() therefore hands out a copy.
  std::mutex mu;
  std::vector<download_events::DownloadStateEvent> events;
  std::vector<download_events::DownloadStateEvent> all() {
    std::lock_guard lock(mu);
    return events;
  }
  // Polls for about 10 seconds at most (2000 rounds of 5 ms) and returns the first recorded event
  // with that status. An old event matches too, so a test that runs several sessions has to clear
  // the list between them.
  std::optional<download_events::DownloadStateEvent> wait_for(download_events::DownloadStatus status) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : all())
        if (e.status == status) return e;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
};

// Runs the bootstrap against a local hub that serves files from the test folder. The store starts
// with an empty model folder and no open database, and every download event lands in `events`.
class EmbeddingBootstrap : public commands::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // The folders below the hub's root repeat the repository id, which is also how the download
    // URLs name it.
    repo = dir / "hub" / "nomic-ai" / "nomic-embed-text-v1.5";
    ASSERT_TRUE(qel::testing::write_tiny_embedding_model(repo).ok());
    auto started = qel::testing::FakeModelHub::start(dir / "hub");
    ASSERT_TRUE(started.ok()) << started.error().message;
    hub = std::move(*started);
    ::setenv("QEL_MODEL_HUB_URL", hub->base_url().c_str(), 1);
    download_session_runner::RunnerContext ctx;
    // The context keeps plain pointers to members of the fixture, and the emitter captures it as
    // well, so the fixture must outlive the services built from it.
    ctx.registry = &registry;
    ctx.manager = &manager;
    ctx.status_poll = 20ms;
    ctx.transfer.retry_unit = 5ms;
    // The app handle is ignored and events go straight to the list, which is why the tests can
    // pass nullptr for it.
    ctx.emitter_for = [this](const shell::AppHandle&) {
      return [this](const download_events::DownloadStateEvent& e) {
        std::lock_guard lock(events.mu);
        events.events.push_back(e);
      };
    };
    downloads = download_manager::make_download_services(ctx);
    store = app::VectorDB{std::make_shared<app::DatabaseState>(), dir / "model"};
  }
  void TearDown() override {
    ::unsetenv("QEL_MODEL_HUB_URL");
    hub.reset();
    TempFolderTest::TearDown();
  }
  Status ensure() { return ensure_embedding_model_files(store, nullptr, *downloads); }
  // ensure() with the model's transfer held, paused (or cancelled) by the user once it runs; the
  // session's id in `id`.
  Status ensure_stopped(bool pause, std::string* id = nullptr) {
    // The held transfer cannot complete by itself, so the stop is sure to find a session that is
    // still running.
    hub->set_fault("nomic-ai/nomic-embed-text-v1.5/onnx/model_quantized.onnx", {.stall_after = 1000});
    // The stop has to come from a second thread because ensure() blocks this one until the session
    // ends. A failing ASSERT in here leaves just the lambda.
    std::thread user([&] {
      auto running = events.wait_for(download_events::DownloadStatus::Running);
      ASSERT_TRUE(running);
      // Callers read this after ensure_stopped has returned, thus after the join, so it needs no
      // lock.
      if (id) *id = running->download_id;
      // "Running" is announced before the files are asked for their sizes; a stop then would race
      // with requests already under way. The session is stopped once the held model file is its
      // only transfer (its request in, the other files in place), so after the stop it asks the
      // hub nothing more.
      const fs::path snapshot = text_embedding::model_snapshot_dir(store.model_dir);
      auto only_the_model_runs = [&] {
        bool asked = false;
        // Only a GET counts: a HEAD for the same file asks for its size and does not yet mean that
        // its transfer has begun.
        for (const auto& r : hub->requests()) asked = asked || (r.method == "GET" && r.target.ends_with("model_quantized.onnx"));
        if (!asked) return false;
        for (std::string_view file : text_embedding::kModelFiles) {
          if (file != "onnx/model_quantized.onnx" && !fs::exists(snapshot / file)) return false;
        }
        return true;
      };
      // Waits up to about 10 seconds; the condition is then checked once more so that a timeout
      // shows up as a failure.
      for (int i = 0; i < 2000 && !only_the_model_runs(); ++i) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(only_the_model_runs());
      Status done = pause ? downloads->pause_download(nullptr, running->download_id)
                          : downloads->cancel_download(nullptr, running->download_id);
      EXPECT_TRUE(done.ok()) << done.error().message;
    });
    Status ended = ensure();
    // The stall is released after the call has ended and the user thread is done; released
    // earlier, the model file could finish before the stop. Clearing the fault lets a later
    // session in the same test download normally.
    user.join();
    hub->release_stalls();
    hub->clear_faults();
    return ended;
  }
  // Gives an empty string when the ref file does not exist.
  std::string ref() {
    std::ifstream in(text_embedding::model_repo_dir(store.model_dir) / "refs" / "main");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path repo;
  std::unique_ptr<qel::testing::FakeModelHub> hub;
  // The registry, the manager and the events are declared before `downloads`, which refers to
  // them. Members are destroyed in reverse order, so the services go first.
  download_events::DownloadRegistry registry;
  download_manager::DownloadManager manager{download_manager::DownloadManager::Options{2s}};
  RecordedEvents events;
  std::shared_ptr<download_manager::DownloadServices> downloads;
  app::VectorDB store;
};

TEST_F(EmbeddingBootstrap, FilesPresentOnlyTheRefIsWritten) {
  const fs::path snapshot = text_embedding::model_snapshot_dir(store.model_dir);
  // Creates just the parent: the recursive copy makes the snapshot folder itself.
  fs::create_directories(snapshot.parent_path());
  fs::copy(repo, snapshot, fs::copy_options::recursive);
  ASSERT_TRUE(ensure().ok());
  EXPECT_EQ(ref(), "manual-http-download");
  // No event and no request means that no session was started at all.
  EXPECT_TRUE(events.all().empty());
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(EmbeddingBootstrap, AMissingFileFetchesAllFiveInOneSession) {
  const fs::path snapshot = text_embedding::model_snapshot_dir(store.model_dir);
  fs::create_directories(snapshot.parent_path());
  fs::copy(repo, snapshot, fs::copy_options::recursive);
  // One missing file is enough to make the whole set count as absent.
  fs::remove(snapshot / "tokenizer.json");
  ASSERT_TRUE(ensure().ok());
  EXPECT_EQ(ref(), "manual-http-download");
  EXPECT_TRUE(text_embedding::model_files_present(store.model_dir));
  EXPECT_TRUE(load_embedding_model(store).ok());

  const auto seen = events.all();
  ASSERT_FALSE(seen.empty());
  // The list is in order of arrival, so the first and last entries are the session's start and
  // end. The loop below requires one id throughout, and the model file as the name shown for all
  // five files.
  EXPECT_EQ(seen.front().status, download_events::DownloadStatus::Queued);
  EXPECT_EQ(seen.back().status, download_events::DownloadStatus::Completed);
  for (const auto& e : seen) {
    EXPECT_EQ(e.download_id, seen.front().download_id);
    EXPECT_EQ(e.kind, download_events::DownloadKind::EmbeddingModel);
    EXPECT_EQ(e.display_name, "Text embedding model");
    EXPECT_EQ(e.model_id, "nomic-ai/nomic-embed-text-v1.5");
    EXPECT_EQ(e.filename, "onnx/model_quantized.onnx");
  }
  EXPECT_TRUE(seen.front().download_id.starts_with("download_"));
  // The prefix "download_" takes 9 characters, which leaves 16 for the rest of the id.
  EXPECT_EQ(seen.front().download_id.size(), 25u);
  // A set, because a file may be requested more than once, for its size and then for its content.
  std::set<std::string> asked;  // all five are handed to the session, the present ones too
  for (const auto& r : hub->requests()) asked.insert(r.target);
  EXPECT_EQ(asked.size(), 5u);

  // Once the model is loaded the call touches nothing.
  fs::remove_all(store.model_dir);
  ASSERT_TRUE(ensure().ok());
  EXPECT_FALSE(fs::exists(store.model_dir));
}

TEST_F(EmbeddingBootstrap, PauseAndCancelEndTheCallWithTheInterruption) {
  // Both ways of stopping run in one fixture, the pause first, so the cancelled session starts
  // from what the paused one left behind.
  for (auto [stop, message] : {std::pair{0, "text embedding asset download paused"},
                               std::pair{1, "text embedding asset download cancelled"}}) {
    Status ended = ensure_stopped(stop == 0);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message, message);
    // The kind lets a caller tell a stop by the user from a real failure without reading the
    // message.
    EXPECT_EQ(ended.error().kind, kDownloadInterruptedKind);
    // Some files may be in place after a stop, but a complete set together with its ref folder
    // would pass for a finished download.
    EXPECT_FALSE(text_embedding::model_files_present(store.model_dir) && fs::exists(text_embedding::model_repo_dir(store.model_dir) / "refs"));
    // Without clearing, the next round's wait for Running would return this round's event at once,
    // and the stop would go to a session that has already ended.
    std::lock_guard lock(events.mu);
    events.events.clear();
  }
}

// A paused session whose files are all in place is not left listed as paused, whether a later
// session finished them or they were found present (put there by hand): it ends as completed.
class PausedEmbeddingSession : public EmbeddingBootstrap, public ::testing::WithParamInterface<bool> {};

TEST_P(PausedEmbeddingSession, EndsCompletedOnceItsFilesAreInPlace) {
  const bool by_hand = GetParam();
  std::string paused_id;
  Status ended = ensure_stopped(true, &paused_id);
  ASSERT_FALSE(ended.ok());
  // Checks the starting point, as the final check for Completed means little unless the session
  // really was paused.
  ASSERT_EQ(downloads->get_download_state(paused_id)->status, download_events::DownloadStatus::Paused);

  if (by_hand) {
    const fs::path snapshot = text_embedding::model_snapshot_dir(store.model_dir);
    fs::create_directories(snapshot);
    // Overwriting is needed because the stopped session already put the four smaller files in the
    // snapshot folder, and a plain copy would fail on them.
    fs::copy(repo, snapshot, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  // Counted after the stop, so the comparison below sees just the requests made by the second
  // call.
  const size_t asked = hub->requests().size();
  ASSERT_TRUE(ensure().ok());
  // With the files put there by hand the call must not contact the hub; in the other case it has
  // to, so nothing is checked.
  if (by_hand) {
    EXPECT_EQ(hub->requests().size(), asked);
  }
  EXPECT_TRUE(text_embedding::model_files_present(store.model_dir));
  // Looks up the first session's id: it is this old entry that must change, not merely a new
  // session that completes.
  const auto state = downloads->get_download_state(paused_id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, download_events::DownloadStatus::Completed);
  for (const auto& listed : downloads->list_active_downloads())
    EXPECT_NE(listed.status, download_events::DownloadStatus::Paused) << listed.download_id;
}

// Bool() runs the test twice, with false for the later session and true for the files put in place
// by hand.
INSTANTIATE_TEST_SUITE_P(LaterSessionOrByHand, PausedEmbeddingSession, ::testing::Bool());

// A session that failed and cannot go on ends the call with the download's error at once (nothing
// would end a wait); the next call completes it.
TEST_F(EmbeddingBootstrap, AFailedSessionEndsTheCallWithItsErrorAndTheNextCallCompletes) {
  // One file that cannot be found fails the whole session, here already at the HEAD request that
  // precedes its transfer.
  hub->set_fault("nomic-ai/nomic-embed-text-v1.5/config.json", {.status = 404});
  Status failed = ensure();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("text embedding asset download failed: Failed to HEAD ", 0), 0u)
      << failed.error().message;
  EXPECT_NE(failed.error().message.find("404 Not Found"), std::string::npos) << failed.error().message;
  // Waits rather than looking once, so the check does not depend on whether the event or the
  // return of the call comes first.
  EXPECT_TRUE(events.wait_for(download_events::DownloadStatus::Failed));

  hub->clear_faults();
  Status ended = ensure();
  ASSERT_TRUE(ended.ok()) << ended.error().message;
  EXPECT_EQ(ref(), "manual-http-download");
  EXPECT_TRUE(text_embedding::model_files_present(store.model_dir));
}

}  // namespace
}  // namespace qel::vector_db
