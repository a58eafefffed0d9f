// Document OCR through the real qel-tarvel-headless program: the OCR model's two files come from
// the model-hub stand-in (download_state_changed of kind ocrAsset), the stand-in llama-server
// reads the pages as the dedicated vision server, and ingestion stores the OCR text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/encoding.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/document.h"
#include "src/db/main_database.h"
#include "src/model_engine/models/rig/ocr_image.h"
#include "src/tests/document_hub_fixture.h"
#include "src/tests/model_program_fixture.h"
#include "src/vector_db/vector_store.h"
#include "testing/docx_builders.h"
#include "testing/processes.h"
#include "testing/silent_server.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OcrProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    hub_ = testing::start_document_hub(root_);
    ASSERT_NE(hub_, nullptr);
    fs::create_directories(root_ / "docs");
    std::ofstream(root_ / "docs" / "make_pdf.py")
        << "import sys\nfrom reportlab.pdfgen import canvas\nc = canvas.Canvas(sys.argv[1])\n"
           "for n in range(1, 4):\n    c.drawString(72, 720, 'Page %d of the harbour report lists the ferries.' % n)\n"
           "    c.showPage()\nc.save()\n";
    const std::string cmd = "/usr/bin/python3 '" + (root_ / "docs" / "make_pdf.py").string() + "' '" + pdf().string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(root_ / "docs" / "notes.txt") << "plain text";
    prepare_stand_in_model();
    std::ofstream(root_ / "script.json")
        << Json{{"replies", Json::array({{{"content", "third page"}}, {{"content", "first page"}},
                                         {{"content", "third page again"}}})}}
               .dump();
    start_with_hub(hub_->base_url());
  }
  void start_with_hub(const std::string& hub) {
    start({{"QEL_MODEL_HUB_URL", hub},
           {"QEL_OCR_MODEL_OWNER", testing::kOcrOwner},
           {"FAKE_LLAMA_SCRIPT", (root_ / "script.json").string()},
           {"FAKE_LLAMA_REQUESTS", (root_ / "requests.jsonl").string()}});
  }
  // The temporary files of downloads below the application-data folder.
  std::vector<fs::path> partial_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "data")) {
      if (e.path().extension() == ".QelTarvelDownload") out.push_back(e.path());
    }
    return out;
  }
  void TearDown() override {
    program_.reset();
    hub_.reset();
    ModelProgramFixture::TearDown();
  }
  fs::path pdf() const { return root_ / "docs" / "three.pdf"; }
  Json ocr(const Json& request) { return call("ocr_document", {{"request", request}}); }
  std::vector<Json> of_kind(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : program_->events("download_state_changed")) {
      if (e["kind"] == kind) out.push_back(e);
    }
    return out;
  }
  // The status and percentage of each page progress snapshot of three.pdf, of one id each, which
  // nothing can pause or cancel.
  std::vector<std::string> page_progress() {
    std::vector<std::string> out;
    std::set<std::string> ids;
    for (const auto& e : of_kind("generic")) {
      if (e["displayName"] != "OCR of three.pdf") continue;
      EXPECT_EQ(e["filename"], "three.pdf");
      EXPECT_FALSE(e["canPause"].get<bool>() || e["canResume"].get<bool>() || e["canCancel"].get<bool>()) << e;
      ids.insert(e["downloadId"].get<std::string>());
      out.push_back(e["status"].get<std::string>() + " " + e["progressPct"].dump());
    }
    EXPECT_LE(ids.size(), 1u);
    return out;
  }
  std::vector<std::string> stages(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : program_->events("document_ingestion_stage")) {
      if (e["fileName"] != name) continue;
      out.push_back(e["mode"].get<std::string>() + " " + e["stage"].get<std::string>() +
                    (e["message"].is_string() ? ": " + e["message"].get<std::string>() : ""));
    }
    return out;
  }

  // Runs a command line, answering its standard output (none when it fails).
  static std::optional<std::string> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
  }

  // What pdfinfo (with `options`) says of LibreOffice's PDF of `docx`; none when either fails.
  std::optional<std::string> libreoffice_pdf_info(const fs::path& docx, const std::string& options = "") {
    const fs::path peer = root_ / "peer";
    if (!run("soffice --headless --norestore -env:UserInstallation=file://" + (peer / "profile").string() +
             " --convert-to pdf --outdir '" + peer.string() + "' '" + docx.string() + "' >/dev/null 2>&1"))
      return std::nullopt;
    return run("pdfinfo " + options + " '" + (peer / docx.filename()).replace_extension(".pdf").string() + "'");
  }

  std::unique_ptr<qel::testing::FakeModelHub> hub_;
};

// Width and height of a PNG sent as a data address.
std::pair<uint32_t, uint32_t> png_size(const std::string& data_url) {
  const auto bytes = encoding::base64_decode(data_url.substr(data_url.find(',') + 1));
  if (!bytes.ok() || bytes->size() < 24) return {0, 0};
  auto be32 = [&](size_t at) {
    return uint32_t((*bytes)[at]) << 24 | uint32_t((*bytes)[at + 1]) << 16 | uint32_t((*bytes)[at + 2]) << 8 |
           uint32_t((*bytes)[at + 3]);
  };
  return {be32(16), be32(20)};
}

// A key the call's text gives twice inside a record argument refuses the call, as the record's
// reader refuses it in text; a key no record knows may repeat.
TEST_F(OcrProgram, ARecordArgumentWithARepeatedKeyIsRefused) {
  const std::string path = Json(pdf().string()).dump();
  EXPECT_EQ(program_->call_text("ocr_document", R"({"request":{"documentPath":)" + path + R"(,"documentPath":)" + path + "}}")["error"],
            "invalid args `request` for command `ocr_document`: duplicate field `documentPath`");
  EXPECT_EQ(program_->call_text("get_model_library_state_command",
                                R"({"models":[{"id":"a","downloadEntry":{"localFile":{"path":"a.gguf"}}},)"
                                R"({"id":"a","id":"b","downloadEntry":{"localFile":{"path":"b.gguf"}}}]})")["error"],
            "invalid args `models` for command `get_model_library_state_command`: duplicate field `id`");
  EXPECT_EQ(program_->call_text("ocr_document", R"({"request":{"documentPath":)" + path +
                                                     R"(,"pageNumbers":[0],"language":"a","language":"b"}})")["error"]["error_type"],
            "page_out_of_range");
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(OcrProgram, OcrDocumentAndIngestion) {
  // Refused input reaches neither the hub nor a model.
  const std::string notes = (root_ / "docs" / "notes.txt").string();
  EXPECT_EQ(ocr({{"documentPath", notes}}),
            (Json{{"rejected",
                   {{"error_type", "document_render_failed"},
                    {"message", "failed to prepare document " + notes + ": Extension invalid for OCR ingestion: txt"},
                    {"status", "error"}}}}));
  // A folder, and a PDF that does not open, say why; neither is a failure of the model.
  const fs::path folder = root_ / "docs" / "folder.pdf";
  fs::create_directories(folder);
  EXPECT_EQ(ocr({{"documentPath", folder.string()}}),
            (Json{{"rejected",
                   {{"error_type", "document_render_failed"},
                    {"message", "failed to prepare document " + folder.string() +
                                    ": input document is not a file: " + folder.string()},
                    {"status", "error"}}}}));
  const fs::path damaged = root_ / "docs" / "damaged.pdf";
  std::ofstream(damaged) << "%PDF-1.7\nnot a PDF body";
  const Json damaged_answer = ocr({{"documentPath", damaged.string()}});
  EXPECT_EQ(damaged_answer["rejected"]["error_type"], "document_render_failed") << damaged_answer;
  EXPECT_EQ(damaged_answer["rejected"]["message"].get<std::string>().rfind("failed to load PDF " + damaged.string() + ": ", 0),
            0u)
      << damaged_answer;
  EXPECT_EQ(ocr({{"documentPath", pdf().string()}, {"pageNumbers", {0}}})["rejected"]["error_type"],
            "page_out_of_range");
  // A DOCX that cannot be opened says why: an empty file is not a zip archive, and a part that
  // does not parse names its fault.
  const fs::path empty_docx = root_ / "docs" / "empty.docx";
  std::ofstream(empty_docx).close();
  EXPECT_EQ(ocr({{"documentPath", empty_docx.string()}}),
            (Json{{"rejected",
                   {{"error_type", "document_render_failed"},
                    {"message", "failed to load DOCX " + empty_docx.string() + ": OPC package error: ZIP error: Not a zip archive"},
                    {"status", "error"}}}}));
  EXPECT_TRUE(hub_->requests().empty());

  // The first call fetches the model's files and reads the pages in the requested order.
  EXPECT_EQ(ocr({{"documentPath", pdf().string()}, {"pageNumbers", {3, 1, 3}}}),
            (Json{{"pages", Json::array({{{"pageNumber", 3}, {"text", "third page"}},
                                         {{"pageNumber", 1}, {"text", "first page"}},
                                         {{"pageNumber", 3}, {"text", "third page again"}}})}}))
      << log();
  const auto downloads = of_kind("ocrAsset");
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads.back()["status"], "completed");
  // Before the answer, how many pages were read, as a download's progress: once the model was
  // loaded, then after each page.
  EXPECT_EQ(page_progress(), (std::vector<std::string>{"running 0", "running 33", "running 66", "running 100",
                                                      "completed 100"}));
  EXPECT_EQ(call("get_internal_model_library_state_command"),
            (Json::array({{{"modelId", "glm-ocr"}, {"displayName", "GLM-OCR"}, {"loadingStatus", "loaded"},
                           {"attributes", {"vision", "ocr"}}}})));

  // A second call downloads nothing; an empty page list reads every page; the default prompt is
  // "Read this page".
  const Json every = ocr({{"documentPath", pdf().string()}, {"pageNumbers", Json::array()}});
  ASSERT_EQ(every["pages"].size(), 3u) << every.dump();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(every["pages"][i]["pageNumber"], i + 1);
  EXPECT_EQ(of_kind("ocrAsset").size(), downloads.size());
  std::ifstream in(root_ / "requests.jsonl");
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find("chat/completions") != std::string::npos) last = line;
  }
  EXPECT_EQ(Json::parse(last)["body"]["messages"].back()["content"][0]["text"], "Read this page");

  // Ingestion: the OCR-only mode inside the command, the hybrid mode's OCR pass in the background.
  Json args{{"docPath", pdf().string()}, {"maxChunkSize", 200}, {"mode", "ocr_only"}};
  ASSERT_EQ(call("ingest_document", args), Json()) << log();
  args["mode"] = "hybrid";
  ASSERT_EQ(call("ingest_document", args), Json()) << log();
  program_->wait_for_events("document_ingestion_stage", 9, 60s);
  EXPECT_EQ(stages("three.pdf"),
            (std::vector<std::string>{"ocr_only queued_hq", "ocr_only running_hq", "ocr_only completed",
                                      "hybrid queued_fast", "hybrid running_fast", "hybrid fast_ready",
                                      "hybrid queued_hq", "hybrid running_hq", "hybrid completed"}));
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  // The OCR pass replaced the fast rows: the stored text is the pages' sections.
  auto db = open_main_database(root_ / "data" / "backend" / "main_db");
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto state = std::make_shared<DatabaseState>();
  **state->write() = *db;
  const VectorDB store{state, root_ / "model"};
  auto rows = vector_db::document_chunks(store, "three.pdf").value();
  ASSERT_FALSE(rows.empty());
  std::string text;
  for (const auto& r : rows) text += r.content;
  EXPECT_NE(text.find("## Page 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("harbour"), std::string::npos) << text;
}

// Asset downloads that fail for good (the hub does not answer, or answers 404) end the calls
// waiting on them with the download's error, and the program ends at the end of its input.
TEST_F(OcrProgram, CallsOnAnAssetThatCannotArriveAnswerWithTheDownloadsError) {
  const std::string ocr_files[] = {std::string(testing::kOcrOwner) + "/GLM-OCR-GGUF/GLM-OCR.Q4_K_M.gguf",
                                   std::string(testing::kOcrOwner) + "/GLM-OCR-GGUF/GLM-OCR.mmproj-Q8_0.gguf"};
  const Json hybrid{{"docPath", pdf().string()}, {"maxChunkSize", 200}};

  // Nothing answers where the hub should be: both assets fail at once.
  program_.reset();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(qel::testing::free_port());
  start_with_hub(nowhere);
  const Json refused = ocr({{"documentPath", pdf().string()}});
  ASSERT_TRUE(refused.contains("rejected")) << refused;
  // The error names the address that refused.
  EXPECT_NE(refused.dump().find("OCR asset download failed: Failed to HEAD " + nowhere + "/"), std::string::npos)
      << refused;
  EXPECT_NE(refused.dump().find(": Couldn't connect to server"), std::string::npos) << refused;
  const Json embedding = call("ingest_document", hybrid);
  const std::string text = embedding.value("rejected", Json::object()).value("error", "");
  EXPECT_EQ(
      text.rfind("Error inserting document: text embedding asset download failed: Failed to HEAD " + nowhere + "/", 0),
      0u)
      << embedding;
  EXPECT_TRUE(text.ends_with(": Couldn't connect to server")) << embedding;
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  // The hub answers 404 for the OCR model: the call and the hybrid ingestion's OCR pass (after
  // its fast pass, whose embedding model the hub serves) end with it.
  fs::remove_all(root_ / "data");
  for (const auto& f : ocr_files) hub_->set_fault(f, {.status = 404});
  start_with_hub(hub_->base_url());
  const Json missing = ocr({{"documentPath", pdf().string()}});
  ASSERT_TRUE(missing.contains("rejected")) << missing;
  EXPECT_NE(missing.dump().find("404 Not Found"), std::string::npos) << missing;
  ASSERT_EQ(call("ingest_document", hybrid), Json()) << log();
  const auto failed = program_->wait_for_events("document_ingestion_failed", 1, 60s);
  ASSERT_EQ(failed.size(), 1u) << log();
  EXPECT_NE(failed[0]["message"].get<std::string>().find("404 Not Found"), std::string::npos) << failed[0];
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  // A hub that cuts the model file short and never resumes it: the call ends with the transfer's
  // error and the temporary file stays; with the hub mended, the next call resumes it.
  hub_->clear_faults();
  hub_->set_fault(ocr_files[0], {.ignore_range = true, .cut_after = 10});
  start_with_hub(hub_->base_url());
  const Json cut = ocr({{"documentPath", pdf().string()}, {"pageNumbers", {1}}});
  ASSERT_TRUE(cut.contains("rejected")) << cut;
  EXPECT_NE(cut.dump().find("OCR asset download failed: download failed: "), std::string::npos) << cut;
  auto parts = partial_files();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(fs::file_size(parts[0]), 10u);
  hub_->clear_faults();
  const size_t asked = hub_->requests().size();
  EXPECT_EQ(ocr({{"documentPath", pdf().string()}, {"pageNumbers", {3}}}),
            (Json{{"pages", Json::array({{{"pageNumber", 3}, {"text", "third page"}}})}}))
      << log();
  std::vector<std::string> model_ranges;
  const auto requests = hub_->requests();
  for (size_t i = asked; i < requests.size(); ++i) {
    if (requests[i].method == "GET" && requests[i].target.find("Q4_K_M") != std::string::npos) {
      model_ranges.push_back(requests[i].has_header("range") ? requests[i].header("range") : "-");
    }
  }
  EXPECT_EQ(model_ranges, std::vector<std::string>{"bytes=10-"});
  EXPECT_TRUE(partial_files().empty());
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A hub that takes the connection and never answers: the first call's size probe of the model
// files ends after its time limit with the address named (and a log line), and a call still
// waiting on it is answered when the input ends, so that the program ends.
TEST_F(OcrProgram, AHubThatNeverAnswersEndsTheCallAtTheProbesLimitOrAtTheEndOfInput) {
  qel::testing::SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  program_.reset();
  start({{"QEL_MODEL_HUB_URL", silent.base_url()},
         {"QEL_OCR_MODEL_OWNER", testing::kOcrOwner},
         {"QEL_DOWNLOAD_PROBE_TIMEOUT_SECS", "1"}});
  const Json bounded = ocr({{"documentPath", pdf().string()}});
  const std::string why = bounded.dump();
  EXPECT_NE(why.find("OCR asset download failed: Failed to HEAD " + silent.base_url() + "/"), std::string::npos) << why;
  EXPECT_NE(why.find(": Timeout was reached"), std::string::npos) << why;
  EXPECT_NE(program_->log_text().find("Timeout was reached"), std::string::npos) << program_->log_text();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  start_with_hub(silent.base_url());
  const int waiting = program_->send("ocr_document", {{"request", {{"documentPath", pdf().string()}}}});
  for (int i = 0; i < 3000 && silent.accepted() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(silent.accepted(), 2);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  const Json ended = program_->answer(waiting, 1s);
  EXPECT_NE(ended.dump().find("for its size: the program is ending"), std::string::npos) << ended;
}

// The hybrid mode's OCR pass fails in the background: its failure pair is sent and the fast pass's
// rows stay.
TEST_F(OcrProgram, AFailedOcrPassKeepsTheFastRows) {
  std::ofstream(root_ / "script.json")
      << Json{{"replies", Json::array({{{"status", 500}, {"error", {{"error", {{"message", "out of memory"}}}}}}})}}.dump();
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();  // ingestion does not wait for the store
  ASSERT_EQ(call("ingest_document", {{"docPath", pdf().string()}, {"maxChunkSize", 200}}), Json()) << log();
  const auto failed = program_->wait_for_events("document_ingestion_failed", 1, 60s);
  ASSERT_EQ(failed.size(), 1u) << log() << program_->log();
  EXPECT_EQ(failed[0]["stage"], "failed");
  const auto st = stages("three.pdf");
  ASSERT_EQ(st.size(), 6u) << log();
  EXPECT_EQ(st[4], "hybrid running_hq");
  EXPECT_TRUE(st[5].starts_with("hybrid failed: ")) << st[5];
  EXPECT_NE(st[5].find("out of memory"), std::string::npos) << st[5];
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  auto db = open_main_database(root_ / "data" / "backend" / "main_db");
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto state = std::make_shared<DatabaseState>();
  **state->write() = *db;
  std::string text;
  const auto rows = vector_db::document_chunks(VectorDB{state, root_ / "model"}, "three.pdf");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  for (const auto& r : *rows) text += r.content;
  EXPECT_NE(text.find("harbour"), std::string::npos) << text;
}

// A DOCX's pages go to the dedicated server as 150-dpi PNGs, one per request, each of the size of
// the page in LibreOffice's PDF (a page small enough that the backend sends it unscaled):
// ceil(points × 150 / 72) of the exact size, 975 pixels for the 468 points of 6.5 inches.
TEST_F(OcrProgram, OcrDocumentOnADocxSendsOnePageImagePerRequest) {
  if (!run("command -v soffice pdfinfo")) GTEST_SKIP() << "LibreOffice or poppler-utils missing";
  const fs::path docx = root_ / "docs" / "two pages.docx";
  std::ofstream(root_ / "docs" / "make_docx.py")
      << "import sys\nfrom docx import Document\nfrom docx.shared import Inches\nd = Document()\n"
         "s = d.sections[0]\ns.page_width, s.page_height = Inches(6.5), Inches(6.4)\n"
         "s.left_margin = s.right_margin = s.top_margin = s.bottom_margin = Inches(0.6)\n"
         "d.add_paragraph('The first page names the ferries.')\n"
         "d.add_paragraph('The second page lists the harbours.').paragraph_format.page_break_before = True\n"
         "d.save(sys.argv[1])\n";
  ASSERT_TRUE(run("/usr/bin/python3 '" + (root_ / "docs" / "make_docx.py").string() + "' '" + docx.string() + "'"));
  const auto info = libreoffice_pdf_info(docx, "-f 1 -l 2");
  ASSERT_TRUE(info);
  std::vector<std::pair<double, double>> peer_pages;  // points
  std::istringstream lines(*info);
  for (std::string line; std::getline(lines, line);) {
    double w = 0, h = 0;
    int n = 0;
    if (std::sscanf(line.c_str(), "Page %d size: %lf x %lf pts", &n, &w, &h) == 3) peer_pages.emplace_back(w, h);
  }
  ASSERT_EQ(peer_pages.size(), 2u) << *info;

  const size_t before = chat_requests().size();
  EXPECT_EQ(ocr({{"documentPath", docx.string()}, {"pageNumbers", {2, 1}}}),
            (Json{{"pages", Json::array({{{"pageNumber", 2}, {"text", "third page"}},
                                         {{"pageNumber", 1}, {"text", "first page"}}})}}))
      << log();
  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), before + 2);
  for (size_t i = 0; i < 2; ++i) {
    const auto& content = requests[before + i]["messages"].back()["content"];
    ASSERT_EQ(content.size(), 2u) << content.dump().substr(0, 200);
    const std::string url = content[1]["image_url"]["url"];
    ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
    const auto [width, height] = png_size(url);
    const auto [points_wide, points_high] = peer_pages[i == 0 ? 1 : 0];
    ASSERT_LT(std::max(width, height), model_engine::models::rig::OCR_MAX_IMAGE_SIDE);
    // The sizes in whole twips, the pixels in whole numbers: ceil(twips × 150 / 1440).
    auto pixels = [](double points) { return uint32_t((std::llround(points * 20) * 150 + 1439) / 1440); };
    EXPECT_EQ(width, pixels(points_wide)) << "page " << (i == 0 ? 2 : 1);
    EXPECT_EQ(height, pixels(points_high)) << "page " << (i == 0 ? 2 : 1);
    EXPECT_EQ(width, 975u);
  }
}

// A DOCX whose table row is taller than a page reaches OCR on every page: the row is split across
// pages at a line boundary as LibreOffice splits it, so the program sends as many page images as
// LibreOffice's PDF has pages (nearly), not one page whose text runs past its bottom edge.
TEST_F(OcrProgram, ADocxRowTallerThanAPageReachesOcrPageByPage) {
  if (!run("command -v soffice pdfinfo")) GTEST_SKIP() << "LibreOffice or poppler-utils missing";
  const fs::path docx = root_ / "docs" / "tall row.docx";
  std::ofstream(root_ / "docs" / "make_tall_row.py")
      << "import sys\nfrom docx import Document\nd = Document()\nd.add_paragraph('The harbour table follows.')\n"
         "t = d.add_table(rows=1, cols=2)\nc = t.cell(0, 0)\nc.text = 'Ferry 0'\n"
         "for i in range(1, 120):\n    c.add_paragraph('Ferry %d leaves the harbour at dawn.' % i)\n"
         "t.cell(0, 1).text = 'Timetable'\nd.save(sys.argv[1])\n";
  ASSERT_TRUE(run("/usr/bin/python3 '" + (root_ / "docs" / "make_tall_row.py").string() + "' '" + docx.string() + "'"));
  const auto info = libreoffice_pdf_info(docx);
  ASSERT_TRUE(info);
  const size_t at = info->find("Pages:");
  ASSERT_NE(at, std::string::npos) << *info;
  const long peer_pages = std::stol(info->substr(at + 6));
  ASSERT_GE(peer_pages, 4);

  const size_t before = chat_requests().size();
  const Json answer = ocr({{"documentPath", docx.string()}});
  ASSERT_TRUE(answer.contains("pages")) << answer.dump() << log();
  const long pages = long(answer["pages"].size());
  EXPECT_LE(std::labs(pages - peer_pages), 1) << pages << " pages against LibreOffice's " << peer_pages;
  EXPECT_EQ(chat_requests().size(), before + size_t(pages));
}

// Without libturbojpeg a DOCX page holding a JPEG picture is not rendered without it: the call
// fails with the library's own text, and no page reaches the model. The library is hidden by a
// file of its name that does not load, found first on the library path.
TEST_F(OcrProgram, ADocxPageWhosePictureCannotBeDecodedIsNotRenderedWithoutIt) {
  const fs::path docx = root_ / "docs" / "picture.docx";
  std::ofstream(root_ / "docs" / "make_picture_docx.py")
      << "import sys\nfrom PIL import Image\nfrom docx import Document\nfrom docx.shared import Inches\n"
         "Image.new('RGB', (200, 200), (0, 200, 0)).save(sys.argv[2], 'JPEG')\n"
         "d = Document()\nd.add_paragraph('A green square follows.')\n"
         "d.add_picture(sys.argv[2], width=Inches(2))\nd.save(sys.argv[1])\n";
  ASSERT_TRUE(run("/usr/bin/python3 '" + (root_ / "docs" / "make_picture_docx.py").string() + "' '" + docx.string() +
                  "' '" + (root_ / "docs" / "green.jpg").string() + "'"));
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  const fs::path hidden = root_ / "hidden-libraries";
  fs::create_directories(hidden);
  std::ofstream(hidden / "libturbojpeg.so.0") << "not a library";
  start({{"QEL_MODEL_HUB_URL", hub_->base_url()},
         {"QEL_OCR_MODEL_OWNER", testing::kOcrOwner},
         {"FAKE_LLAMA_SCRIPT", (root_ / "script.json").string()},
         {"FAKE_LLAMA_REQUESTS", (root_ / "requests.jsonl").string()},
         {"LD_LIBRARY_PATH", hidden.string()}});
  const size_t before = chat_requests().size();
  const Json answer = ocr({{"documentPath", docx.string()}});
  ASSERT_TRUE(answer.contains("rejected")) << answer;
  EXPECT_NE(answer.dump().find("libturbojpeg could not be loaded: " + (hidden / "libturbojpeg.so.0").string() +
                               ": file too short"),
            std::string::npos)
      << answer;
  EXPECT_EQ(chat_requests().size(), before);
}

// Pictures of a DOCX page are decoded by the accounting the chat decoder uses, their decoders'
// own buffers counted: a progressive JPEG claiming 11000 x 11000 pixels (a 12 KB file whose
// coefficients alone would take 363 MB) and a PNG of 11000 x 11000 transparent pixels (whose
// inflated rows and pixels would take 1 GB) are left out of the page, a 3000 x 3000 PNG is
// painted; each page is read, and the program's peak stays far below what those decodes took.
TEST_F(OcrProgram, DocxPicturesAreDecodedWithinTheSharedLimit) {
  std::ofstream(root_ / "docs" / "make_pictures.py") << R"(import io, struct, sys, zlib
from docx import Document
from docx.shared import Inches
from PIL import Image
folder = sys.argv[1]
def png(width, height):
    row = b'\0' + b'\0' * (width * 4)
    compressor, data = zlib.compressobj(9), []
    for _ in range(height):
        data.append(compressor.compress(row))
    data.append(compressor.flush())
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', b''.join(data)) + chunk(b'IEND', b''))
small = io.BytesIO()
Image.effect_noise((64, 64), 80).convert('RGB').save(small, 'JPEG', progressive=True, quality=90)
jpeg = bytearray(small.getvalue())
at = jpeg.find(b'\xff\xc2')
jpeg[at + 5:at + 9] = struct.pack('>HH', 11000, 11000)
for name, data in (('jpeg', bytes(jpeg)), ('huge_png', png(11000, 11000)), ('png', png(3000, 3000))):
    open('%s/%s.bin' % (folder, name), 'wb').write(data)
    d = Document()
    d.add_paragraph('A page with a picture.')
    d.add_picture(io.BytesIO(data) if name != 'jpeg' else io.BytesIO(bytes(small.getvalue())), width=Inches(2))
    d.save('%s/%s.docx' % (folder, name))
)";
  const fs::path docs = root_ / "docs";
  ASSERT_TRUE(run("/usr/bin/python3 '" + (docs / "make_pictures.py").string() + "' '" + docs.string() + "'"));
  // python-docx reads the size of the picture it is given; the JPEG goes in as its small self
  // and is replaced by the one claiming 11000 x 11000 pixels inside the package.
  ASSERT_TRUE(run("cd '" + docs.string() + "' && mkdir -p j/word/media && cp jpeg.bin j/word/media/image1.jpeg && cd j && "
                  "zip -q ../jpeg.docx word/media/image1.jpeg"));
  EXPECT_LT(fs::file_size(docs / "jpeg.docx"), 64u << 10);
  for (const char* name : {"jpeg", "huge_png", "png"}) {
    SCOPED_TRACE(name);
    const Json answer = ocr({{"documentPath", (docs / (std::string(name) + ".docx")).string()}, {"pageNumbers", {1}}});
    ASSERT_TRUE(answer.contains("pages")) << answer << log();
    EXPECT_EQ(answer["pages"].size(), 1u);
  }
  const uint64_t peak = qel::testing::status_kib(program_->pid(), "VmHWM");
  ASSERT_NE(peak, 0u);
  EXPECT_LT(peak, 512ull * 1024) << "kB";
}

// Documents holding what a page shows besides flowing text, written by python-docx on pages small
// enough (6.5 x 6.8 inches) that the backend sends their images unscaled; the boxes and notes by
// the builders of testing/docx_builders.h, which the script follows.
const char* kPageFeatures = R"(import sys, docx
from docx.enum.text import WD_BREAK
from docx.oxml.ns import qn
from docx.shared import Inches
names = "river stone meadow lantern harvest orchard valley beacon willow granite copper saddle".split()
def sentence(i, n=12):
    return " ".join(names[(i + k * 5) % len(names)] + str((i * 7 + k) % 89) for k in range(n)) + "."
def new():
    d = docx.Document()
    s = d.sections[0]
    s.page_width, s.page_height = Inches(6.5), Inches(6.8)
    s.left_margin = s.right_margin = s.top_margin = s.bottom_margin = Inches(0.6)
    return d
d = new()
add_box_paragraphs(d, [("Notice board", drawing_box(1, ["Jumble sale on Saturday", "Bring baskets"])),
                       ("Second notice", vml_box(["Choir practice moved to Thursday"])), ("End of notices", "")])
d.save("boxes.docx")

d = new()
d.settings.odd_and_even_pages_header_footer = True
s = d.sections[0]
s.header.paragraphs[0].text = "Oddhead " + sentence(10, 3)
s.footer.paragraphs[0].text = "Oddfoot " + sentence(20, 3)
s.even_page_header.paragraphs[0].text = "Evenhead " + sentence(30, 3)
s.even_page_footer.paragraphs[0].text = "Evenfoot " + sentence(40, 3)
for i in range(4):
    if i:
        d.add_page_break()
    d.add_paragraph(sentence(100 + i))
d.save("even_odd.docx")

d = new()
for i in range(1, 4):
    p = d.add_paragraph(sentence(200 + i, 8) + " footed.")
    p._p.append(note_mark("footnote", i))
    p.add_run(" " + sentence(300 + i, 5) + " closed.")
    p._p.append(note_mark("endnote", i))
d.save("notes_base.docx")
with_notes("notes_base.docx", "endnotes.docx",
           ["Footnote %s %s" % (n, sentence(400 + i, 4)) for i, n in enumerate(["alpha", "beta", "gamma"])],
           ["Endnote %s %s" % (n, sentence(500 + i, 4)) for i, n in enumerate(["delta", "epsilon", "zeta"])])

d = new()
d.add_paragraph("A gridded register follows.")
t = d.add_table(rows=60, cols=3)
t.style = "Table Grid"
for r in range(60):
    for c in range(3):
        t.cell(r, c).text = sentence(600 + r * 3 + c, 3)
d.save("table_grid.docx")

d = new()
outer = d.add_table(rows=3, cols=2)
outer.style = "Table Grid"
for r in range(3):
    for c in range(2):
        cell = outer.cell(r, c)
        cell.text = sentence(900 + r * 2 + c, 3)
        middle = cell.add_table(rows=2, cols=2)
        middle.style = "Table Grid"
        for mr in range(2):
            for mc in range(2):
                mcell = middle.cell(mr, mc)
                mcell.text = sentence(1000 + r * 20 + c * 10 + mr * 2 + mc, 2)
                inner = mcell.add_table(rows=1, cols=2)
                inner.style = "Table Grid"
                for ic in range(2):
                    inner.cell(0, ic).text = "in%d" % (r * 100 + c * 50 + mr * 20 + mc * 10 + ic)
d.save("nested_tables.docx")

d = new()
for n, jc in enumerate([None, "right", "center", "both"]):
    text = "Bidi%s %s \u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd %s" % (jc or "none", sentence(1200 + n, 3), sentence(1300 + n, 12 if jc == "both" else 2))
    p = d.add_paragraph(text)
    ppr = p._p.get_or_add_pPr()
    ppr.append(parse_xml('<w:bidi %s/>' % W))
    if jc:
        ppr.append(parse_xml('<w:jc %s w:val="%s"/>' % (W, jc)))
d.save("right_to_left.docx")

d = new()
cols = d.sections[0]._sectPr.find(qn("w:cols"))
cols.set(qn("w:num"), "2")
cols.set(qn("w:space"), "720")
d.add_paragraph("Leftcolumn " + sentence(1400, 6))
p = d.add_paragraph("Breaking " + sentence(1401, 3))
p.add_run().add_break(WD_BREAK.COLUMN)
p.add_run("Rightcolumn " + sentence(1402, 5))
for i in range(25):
    d.add_paragraph(sentence(1500 + i, 10))
d.save("columns.docx")

d = new()
t = d.add_table(rows=4, cols=3)
t.style = "Light Shading Accent 1"
for r in range(4):
    for c in range(3):
        t.cell(r, c).text = "Grid%d%d %s" % (r, c, names[(r * 3 + c) % len(names)])
for n, (kind, count) in enumerate([("gridBefore", 1), ("gridAfter", 1)]):
    tr = t._tbl.findall(qn("w:tr"))[n + 1]
    cells = tr.findall(qn("w:tc"))
    for cell in (cells[:count] if kind == "gridBefore" else cells[-count:]):
        tr.remove(cell)
    tr.get_or_add_trPr().append(parse_xml('<w:%s %s w:val="%d"/>' % (kind, W, count)))
for text in ["Firstitem", "", "Thirditem"]:
    d.add_paragraph(text, style="List Bullet")
p = d.add_paragraph("Alphaword betaword \u05e9\u05dc\u05d5\u05dd gammaword 123")
p._p.get_or_add_pPr().append(parse_xml('<w:bidi %s/>' % W))
frame = d.add_table(rows=1, cols=2).cell(0, 1).add_table(rows=1, cols=1).cell(0, 0)
frame.text = "Framedfirst"
for i in range(45):
    frame.add_paragraph(sentence(1600 + i, 5))
d.save("rows_and_runs.docx")
)";

// Runs of ASCII letters and digits holding a letter, with how often each stands in `text`.
std::map<std::string, int> ascii_words(const std::string& text) {
  std::map<std::string, int> out;
  std::string word;
  bool letter = false;
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
      letter = letter || std::isalpha(static_cast<unsigned char>(c));
      continue;
    }
    if (letter) ++out[word];
    word.clear();
    letter = false;
  }
  return out;
}

// Through ocr_document, a DOCX with text boxes, headers by page parity, endnotes, a table style,
// tables three deep, right-to-left paragraphs, two columns, and rows that skip grid columns, an
// empty list item, mixed directions and a table row in a cell running over a page reaches the OCR server as many page
// images as LibreOffice prints pages (within one); each image is the renderer's painting of that
// page, and the pages' text, each piece inside its page, holds every word LibreOffice prints, as
// often.
TEST_F(OcrProgram, DocxPageImagesShowWhatLibreOfficePrints) {
  if (!run("command -v soffice pdfinfo pdftotext")) GTEST_SKIP() << "LibreOffice or poppler-utils missing";
  const fs::path docs = root_ / "docs";
  std::ofstream(docs / "make_features.py") << ::qel::testing::kDocxBuilders << kPageFeatures;
  ASSERT_TRUE(run("cd '" + docs.string() + "' && /usr/bin/python3 make_features.py"));
  struct Case {
    const char* name;
    std::vector<const char*> on_page;  // words and the page (1-based) each must stand on first
    std::vector<int> pages;
  };
  const Case cases[] = {
      {"boxes", {"Jumble", "baskets", "Choir"}, {1, 1, 1}},
      {"even_odd", {"Oddhead", "Evenhead", "Evenfoot"}, {1, 2, 2}},
      {"endnotes", {"alpha", "gamma", "delta", "zeta"}, {1, 1, 2, 2}},
      {"table_grid", {"register"}, {1}},
      {"nested_tables", {"in0", "in211"}, {1, 1}},
      {"right_to_left", {"Bidinone", "Bidiboth"}, {1, 1}},
      {"columns", {"Leftcolumn", "Rightcolumn"}, {1, 1}},
      {"rows_and_runs", {"Grid11", "Thirditem", "gammaword", "Framedfirst"}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path docx = docs / (std::string(c.name) + ".docx");
    const auto info = libreoffice_pdf_info(docx);
    ASSERT_TRUE(info);
    const size_t at = info->find("Pages:");
    ASSERT_NE(at, std::string::npos) << *info;
    const long peer_pages = std::stol(info->substr(at + 6));
    const fs::path peer_pdf = (root_ / "peer" / docx.filename()).replace_extension(".pdf");
    const auto printed = run("pdftotext '" + peer_pdf.string() + "' -");
    ASSERT_TRUE(printed);

    const size_t before = chat_requests().size();
    const Json answer = ocr({{"documentPath", docx.string()}});
    ASSERT_TRUE(answer.contains("pages")) << answer.dump() << log();
    const long pages = long(answer["pages"].size());
    EXPECT_LE(std::labs(pages - peer_pages), 1) << pages << " pages against LibreOffice's " << peer_pages;
    const auto requests = chat_requests();
    ASSERT_EQ(requests.size(), before + size_t(pages));

    // What the program sent is what the renderer paints; the laid-out pages hold the words.
    std::ifstream in(docx, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto document = wordlet::Document::from_bytes(bytes);
    ASSERT_TRUE(document.ok());
    auto layout = document->layout();
    ASSERT_TRUE(layout.ok());
    ASSERT_EQ(long(layout->pages.size()), pages);
    std::string text;
    std::map<std::string, int> first_page;
    for (long i = 0; i < pages; ++i) {
      const std::string url = requests[before + size_t(i)]["messages"].back()["content"][1]["image_url"]["url"];
      const auto sent = encoding::base64_decode(url.substr(url.find(',') + 1));
      ASSERT_TRUE(sent.ok());
      auto painted = document->render_page(size_t(i), 150);
      ASSERT_TRUE(painted.ok() && *painted);
      EXPECT_TRUE(std::equal(sent->begin(), sent->end(), (*painted)->begin(), (*painted)->end())) << "page " << i + 1;
      const auto [width, height] = png_size(url);
      EXPECT_EQ(width, 975u);
      EXPECT_EQ(height, 1020u);
      // Items apart on a line or on another line are other words; items that touch go on one word.
      double end = -1, baseline = -1;
      for (const auto& item : layout->pages[size_t(i)].items) {
        const auto* t = std::get_if<wordlet_layout::output::Text>(&item);
        if (!t) continue;
        if (std::abs(t->y - baseline) > 0.5 || t->x > end + 0.5) text += " ";
        text += t->text;
        end = t->x;
        for (const double a : t->advances) end += a;
        // On the page, not past one of its edges.
        const auto& page = layout->pages[size_t(i)];
        EXPECT_TRUE(t->x >= -0.5 && end <= page.width + 0.5 && t->y - t->font_size >= 0 && t->y <= page.height)
            << "page " << i + 1 << ": '" << t->text << "' at (" << t->x << ", " << t->y << ")";
        baseline = t->y;
        for (const auto& [w, n] : ascii_words(t->text)) first_page.emplace(w, int(i + 1));
      }
      text += "\n";
    }
    const auto ours = ascii_words(text);
    std::string lost;
    for (const auto& [w, n] : ascii_words(*printed)) {
      const auto it = ours.find(w);
      if (it == ours.end() || it->second < n) lost += w + " ";
    }
    EXPECT_EQ(lost, "");
    for (size_t k = 0; k < c.on_page.size(); ++k) EXPECT_EQ(first_page[c.on_page[k]], c.pages[k]) << c.on_page[k];
  }
}

}  // namespace
}  // namespace qel::app
