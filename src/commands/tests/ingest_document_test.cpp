// The ingestion command's answers: names and store missing, the OCR-only pass through the OCR
// service, and a model download the user stopped.
#include "src/commands/ingest_document.h"

#include <gtest/gtest.h>

#include "src/commands/tests/temp_folder.h"
#include "src/document_ocr/document_ocr.h"
#include "src/vector_db/embedding_bootstrap.h"
#include "src/vector_db/tests/chunk_store.h"

namespace qel::commands::ingest_document {
namespace {

// An OCR service that fails each request with a given error, so the tests see how the command
// words a failure without any real recognition.
class ScriptedOcr final : public document_ocr::DocumentOcr {
 public:
  explicit ScriptedOcr(Error e) : error_(std::move(e)) {}
  Result<std::string> ocr_document_text(const shell::AppHandle&, const std::filesystem::path&) const override {
    // The error goes out whole, with its kind, which is what separates a stopped download from an
    // ordinary failure.
    return Err(error_);
  }
  document_ocr::OcrResult<std::vector<document_ocr::OcrPageResult>> ocr_document_pages(
      const shell::AppHandle&, const std::filesystem::path&, const std::string&,
      const std::optional<std::vector<uint64_t>>&, const document_ocr::PageProgress&) const override {
    // Only the message is passed on here; the kind is not handed over.
    return Err(document_ocr::OcrError(error_.message));
  }

 private:
  Error error_;
};

// Publishes a chunk store in the shared state before each test, so that a refusal comes from the
// input or the OCR service and not from a missing store.
class IngestDocument : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // The base SetUp has to run first, since the store is placed under its `dir`.
    chunks = std::make_unique<vector_db::testing::ChunkStore>(dir / "db");
    **state->write() = chunks->store();
  }
  void TearDown() override {
    // The fixture lets go of its store before the base class tears the folder down.
    chunks.reset();
    TempFolderTest::TearDown();
  }
  // The answer, or {"rejected": error value}, as its text (the error's keys in their written order).
  std::string answer(const std::string& path, std::optional<DocumentIngestionMode> mode, Error ocr_error) {
    // The first service stays null, as these cases end before an ingestion succeeds.
    IngestionServices services{nullptr, std::make_shared<ScriptedOcr>(std::move(ocr_error))};
    auto r = ingest(nullptr, path, state, 100, mode, services);
    return r.ok() ? json::dump(*r) : R"({"rejected":)" + shell::reply_text(r.error()) + "}";
  }
  std::unique_ptr<vector_db::testing::ChunkStore> chunks;
  std::shared_ptr<app::VectorDbState> state = std::make_shared<app::VectorDbState>();
};

// The named files need not exist: each answer is settled by the name, the extension or the
// scripted OCR error.
TEST_F(IngestDocument, Answers) {
  const Error plain("failed to prepare document /d/a.txt");
  // A path ending in ".." names no file, and this is answered without the "Error inserting
  // document" prefix.
  EXPECT_EQ(answer("/d/..", std::nullopt, plain), R"({"rejected":{"error":"Document path should have a filename"}})");
  EXPECT_EQ(answer("/d/a.txt", DocumentIngestionMode::OcrOnly, plain),
            R"({"rejected":{"error":"Error inserting document: failed to prepare document /d/a.txt"}})");
  // The kind of the error selects a different shape: a "cancelled" status with a reason, and the
  // message without a prefix, so a user's stop does not look like a failure.
  EXPECT_EQ(answer("/d/a.pdf", DocumentIngestionMode::OcrOnly,
                   Error("OCR asset download cancelled", std::string(vector_db::kDownloadInterruptedKind))),
            R"({"rejected":{"status":"cancelled","reason":"download_interrupted","message":"OCR asset download cancelled"}})");
  // The scripted error does not show up here, because text-only mode turns the txt extension down
  // itself.
  EXPECT_EQ(answer("/d/a.txt", DocumentIngestionMode::TextOnly, plain),
            R"({"rejected":{"error":"Error inserting document: Extension invalid: txt"}})");
  // A new state holds no store; the command must answer with an error instead of using it.
  auto empty = std::make_shared<app::VectorDbState>();
  auto r = ingest(nullptr, "/d/a.csv", empty, 100, std::nullopt, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(shell::reply_text(r.error()), R"({"error":"Vector db not initialized yet"})");
}

TEST(IngestionEvents, PayloadKeysInOrder) {
  // Compared as text because a comparison of JSON values would not notice a changed key order. An
  // absent message is written as null, not left out.
  EXPECT_EQ(codec::to_text(DocumentIngestionEvent{"a.txt", DocumentIngestionStage::RunningFast,
                                                   DocumentIngestionMode::TextOnly, std::nullopt}),
            R"({"fileName":"a.txt","stage":"running_fast","mode":"text_only","message":null})");
  // The whole last component is kept, inner dots and extension included.
  EXPECT_EQ(document_file_name("/docs/report.v2.pdf").value(), "report.v2.pdf");
  EXPECT_EQ(document_file_name("/").error().message, "Document path should have a filename");
}

}  // namespace
}  // namespace qel::commands::ingest_document
