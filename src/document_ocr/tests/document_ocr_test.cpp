// Page OCR with the dedicated model against the model-hub stand-in (two small stand-in GGUF files)
// and the stand-in llama-server as the vision server, over real PDF pages made by reportlab.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "src/commands/tests/temp_folder.h"
#include "src/document_ocr/document_ocr.h"
#include "src/document_ocr/page_ocr.h"
#include "src/download_manager/download_manager.h"
#include "src/utils/internal_model_registry.h"
#include "testing/fake_model_hub.h"
#include "testing/fake_web_server.h"
#include "testing/free_port.h"

namespace qel::document_ocr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using download_events::DownloadStateEvent;

constexpr const char* kOwner = "ocr-owner";
// The completeness check compares sizes, not contents: 31 bytes here and 27 for the projector.
const std::string kModelBytes = "GGUF stand-in OCR model weights";
const std::string kMmprojBytes = "GGUF stand-in OCR projector";

// Creates missing parent folders and replaces an existing file, which the tests use to shorten a
// model or swap a script.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A PDF whose page n reads "Page n text" (reportlab).
void write_pdf(const fs::path& p, int pages) {
  const std::string script =
      "import sys\nfrom reportlab.pdfgen import canvas\nc = canvas.Canvas(sys.argv[1])\n"
      "for n in range(1, int(sys.argv[2]) + 1):\n    c.drawString(72, 720, 'Page %d text' % n)\n    c.showPage()\n"
      "c.save()\n";
  // The script is left beside the PDF and overwritten by the next call for the same folder.
  const fs::path py = p.parent_path() / "make_pdf.py";
  write_file(py, script);
  const std::string cmd = "/usr/bin/python3 '" + py.string() + "' '" + p.string() + "' " + std::to_string(pages);
  // A failed ASSERT leaves just this helper; the calling test runs on with the failure recorded.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Gives each test its own hub, models folder, download registry and page OCR object. The test
// server is steered and observed through files in the temporary folder: script.json sets its
// behaviour, record.json holds its arguments and process id, and requests.jsonl holds the requests
// it received.
class DocumentOcrTest : public commands::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // The hub serves files by owner and repository, so this folder has to agree with the owner
    // variable set below and with OCR_REPOSITORY.
    repo = dir / "hub" / kOwner / "GLM-OCR-GGUF";
    write_file(repo / "GLM-OCR.Q4_K_M.gguf", kModelBytes);
    write_file(repo / "GLM-OCR.mmproj-Q8_0.gguf", kMmprojBytes);
    auto started = qel::testing::FakeModelHub::start(dir / "hub");
    ASSERT_TRUE(started.ok()) << started.error().message;
    // The hub's address is known once it runs, so the variables that lead the tested code to it
    // are set after the start.
    hub = std::move(*started);
    ::setenv("QEL_MODEL_HUB_URL", hub->base_url().c_str(), 1);
    ::setenv("QEL_OCR_MODEL_OWNER", kOwner, 1);
    ::setenv("FAKE_LLAMA_RECORD", (dir / "record.json").c_str(), 1);
    ::setenv("FAKE_LLAMA_REQUESTS", (dir / "requests.jsonl").c_str(), 1);
    ::setenv("FAKE_LLAMA_SCRIPT", (dir / "script.json").c_str(), 1);
    // The chat model's port: the dedicated server takes another.
    ::setenv("QEL_RIG_PORT", std::to_string(qel::testing::free_port()).c_str(), 1);
    // The default is an empty script; a test that needs certain replies or delays writes its own
    // before the server it concerns is started.
    script(json::Value::object());
    models = dir / "models";
    // Locally the owner and repository form one folder name, "ocr-owner--GLM-OCR-GGUF". It has to
    // match the path the tested code derives, or placed assets would count as missing.
    local_model = models / (std::string(kOwner) + "--GLM-OCR-GGUF") / "GLM-OCR.Q4_K_M.gguf";
    local_mmproj = local_model.parent_path() / "GLM-OCR.mmproj-Q8_0.gguf";

    download_session_runner::RunnerContext ctx;
    // The context takes plain pointers to fixture members, so these must outlive the download
    // services.
    ctx.registry = &registry;
    ctx.manager = &manager;
    // Short intervals keep polling and retries from dominating the test time.
    ctx.status_poll = 20ms;
    ctx.transfer.retry_unit = 5ms;
    ctx.emitter_for = [this](const shell::AppHandle&) {
      // Some tests run the call on a thread of its own, so events are appended under the lock that
      // seen() takes.
      return [this](const DownloadStateEvent& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
      };
    };
    downloads = download_manager::make_download_services(ctx);
    ocr = make_document_ocr(settings());
  }
  void TearDown() override {
    // The page OCR object goes first, giving up the fixture's hold on the backend before the hub
    // stops and the temporary folder is torn down.
    ocr.reset();
    ::unsetenv("QEL_MODEL_HUB_URL");
    ::unsetenv("QEL_OCR_MODEL_OWNER");
    hub.reset();
    ::unsetenv("QEL_RIG_PORT");
    // The internal model registry is shared by the whole process; an entry left here would be
    // visible to the next test.
    internal_model_registry::remove_entry("glm-ocr");
    TempFolderTest::TearDown();
  }

  OcrSettings settings() {
    OcrSettings s;
    // Builds the launch recipe around the test server's binary, so no real model is loaded.
    s.launch.toolchain = [] {
      model_server::DrovikRecipeConfigBuilder b;
      b.repo_tag("b1").custom_bin_path(FAKE_LLAMA_SERVER_PATH);
      return b.build();
    };
    s.launch.health_interval = 20ms;
    s.head_timeout = 5s;
    s.downloads = downloads;
    s.models_dir = models;
    return s;
  }
  void script(const json::Value& s) { write_file(dir / "script.json", json::dump(s)); }
  void place_assets() {
    write_file(local_model, kModelBytes);
    write_file(local_mmproj, kMmprojBytes);
  }
  // Uses a fresh OcrModel per call, so a second call relies on the files on disk and the shared
  // download services, not on state kept in the model object. A null application handle is enough
  // because the settings already name the models folder and the downloads.
  OcrResult<void> ensure() {
    OcrModel model(settings());
    return model.ensure_ocr_assets(nullptr);
  }
  std::vector<DownloadStateEvent> seen() {
    // Returns a copy, so a test can walk the events while further ones arrive.
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> hub_requests() {
    std::vector<std::string> out;
    // Reduces a request to its method and file name, such as "HEAD GLM-OCR.Q4_K_M.gguf".
    for (const auto& r : hub->requests()) out.push_back(r.method + " " + r.target.substr(r.target.rfind('/') + 1));
    return out;
  }
  std::vector<json::Value> chat_requests() {
    std::vector<json::Value> out;
    std::ifstream in(dir / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      // The stand-in server may be writing its last line while the test polls: a line that does
      // not read yet is left for the next look.
      auto parsed = json::parse(line);
      if (!parsed.ok()) continue;
      json::Value v = *parsed;
      // Chat completions stand for page reads; whatever else the server records is skipped, so the
      // length of the result is the number of pages sent.
      if (v["path"] == "/v1/chat/completions" || v["path"] == "/chat/completions") out.push_back(v);
    }
    return out;
  }
  OcrResult<std::vector<OcrPageResult>> pages(const fs::path& doc, std::optional<std::vector<uint64_t>> list,
                                              const std::string& prompt = "Read") {
    return ocr->ocr_document_pages(nullptr, doc, prompt, list);
  }
  std::optional<internal_model_registry::InternalModelLibraryEntry> registry_entry() {
    for (auto& e : internal_model_registry::sorted_entries()) {
      if (e.model_id == "glm-ocr") return e;
    }
    return std::nullopt;
  }

  fs::path repo, models, local_model, local_mmproj;
  std::unique_ptr<qel::testing::FakeModelHub> hub;
  // Declared ahead of the download services: members are destroyed in reverse order, so the
  // services go before the registry, the manager and the event list they refer to.
  download_events::DownloadRegistry registry;
  download_manager::DownloadManager manager{download_manager::DownloadManager::Options{2s}};
  std::mutex mu;
  std::vector<DownloadStateEvent> events;
  std::shared_ptr<download_manager::DownloadServices> downloads;
  std::shared_ptr<const DocumentOcr> ocr;
};

// ---- assets ----

TEST_F(DocumentOcrTest, CompleteAssetsMakeNoSession) {
  // Both sizes match the hub's, so one HEAD per file, model first, is the whole traffic.
  place_assets();
  ASSERT_TRUE(ensure().ok());
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(hub_requests(), (std::vector<std::string>{"HEAD GLM-OCR.Q4_K_M.gguf", "HEAD GLM-OCR.mmproj-Q8_0.gguf"}));
}

TEST_F(DocumentOcrTest, AShortModelFetchesBothFilesInOneSession) {
  place_assets();
  // Cutting one byte leaves 30 of the 31 bytes the hub announces, which is enough to fail the size
  // check.
  write_file(local_model, kModelBytes.substr(1));
  ASSERT_TRUE(ensure().ok());
  EXPECT_EQ(read_file(local_model), kModelBytes);
  EXPECT_EQ(read_file(local_mmproj), kMmprojBytes);
  const auto requests = hub_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0], "HEAD GLM-OCR.Q4_K_M.gguf");
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[1], "HEAD GLM-OCR.mmproj-Q8_0.gguf") << "the projector is not tested after the model failed";
  std::set<std::string> ids;
  for (const auto& e : seen()) {
    ids.insert(e.download_id);
    EXPECT_EQ(e.kind, download_events::DownloadKind::OcrAsset);
    EXPECT_EQ(e.display_name, "OCR assets");
  }
  // Exactly one id shows both that a session was announced and that the two files shared it.
  EXPECT_EQ(ids.size(), 1u);
}

TEST_F(DocumentOcrTest, AProjectorTheHubDoesNotHaveStartsASession) {
  place_assets();
  // The fault applies once and is used up by the size check's HEAD, so the session that follows
  // can fetch the projector normally.
  hub->set_fault(std::string(kOwner) + "/GLM-OCR-GGUF/GLM-OCR.mmproj-Q8_0.gguf", {.status = 404, .times = 1});
  ASSERT_TRUE(ensure().ok());
  EXPECT_FALSE(seen().empty());
}

TEST_F(DocumentOcrTest, WithoutNetworkLocalFilesAreUsedAndMissingOnesFail) {
  ::setenv("QEL_MODEL_HUB_URL", ("http://127.0.0.1:" + std::to_string(qel::testing::free_port())).c_str(), 1);
  // The hub address now points at a port without a listener. The size check cannot be sent, and
  // two files present on disk are then accepted as they are.
  place_assets();
  EXPECT_TRUE(ensure().ok());
  // With one file gone there is nothing to fall back on, so the connection error is returned.
  fs::remove(local_mmproj);
  auto missing = ensure();
  ASSERT_FALSE(missing.ok());
  // Leaving out the first letter matches both "Connect" and "connect".
  EXPECT_NE(missing.error().message.find("onnect"), std::string::npos) << missing.error().message;
  EXPECT_TRUE(seen().empty());
}

// A hub that does not answer the size check within its time limit counts as no network.
TEST_F(DocumentOcrTest, ASilentHubIsCutOffByTheTimeLimit) {
  auto site = qel::testing::FakeWebServer::start();
  ASSERT_TRUE(site.ok());
  (*site)->set_page("/" + std::string(kOwner) + "/GLM-OCR-GGUF/resolve/main/GLM-OCR.Q4_K_M.gguf", {.delay = 3s});
  ::setenv("QEL_MODEL_HUB_URL", (*site)->origin().c_str(), 1);
  place_assets();
  OcrSettings s = settings();
  // The hub answers after 3 s and the limit is 200 ms. The 2 s bound below leaves room for a slow
  // machine and still proves that the answer was not awaited.
  s.head_timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto ensured = OcrModel(s).ensure_ocr_assets(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(ensured.ok()) << ensured.error().chain();
  EXPECT_TRUE(seen().empty());
}

// The user pauses or cancels the asset session while the model's transfer is stalled.
class InterruptedAssets : public DocumentOcrTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptedAssets, EndTheCall) {
  // True cancels the session, false pauses it.
  const bool cancel = GetParam();
  // No local copy is placed, so the call goes straight to a session. The large file and the stall
  // keep its transfer open until release_stalls.
  write_file(repo / "GLM-OCR.Q4_K_M.gguf", std::string(1 << 20, 'w'));
  hub->set_fault(std::string(kOwner) + "/GLM-OCR-GGUF/GLM-OCR.Q4_K_M.gguf", {.stall_after = 4});
  OcrResult<void> result;
  std::thread call([&] { result = ensure(); });
  std::string id;
  // Waits up to 500 times 10 ms, about 5 s, for the session to be running; its id is needed for
  // the user's request.
  for (int i = 0; i < 500 && id.empty(); ++i) {
    for (const auto& s : downloads->list_active_downloads()) {
      if (s.status == download_events::DownloadStatus::Running) id = s.download_id;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(id.empty());
  // The session runs before its transfer is registered; the user's request then finds it.
  const auto wanted = cancel ? download_events::DownloadStatus::Cancelled : download_events::DownloadStatus::Paused;
  auto settled = [&] {
    auto state = downloads->get_download_state(id);
    return state && state->status == wanted;
  };
  // A refused request is repeated after 10 ms, while an accepted one goes straight back to the
  // state check.
  for (int i = 0; i < 200 && !settled(); ++i) {
    if (!(cancel ? downloads->cancel_download(nullptr, id) : downloads->pause_download(nullptr, id)).ok()) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(settled());
  // Released after the state has settled, so a finished transfer cannot be what ended the session,
  // and before the join, so a stalled response cannot hold the call back.
  hub->release_stalls();
  call.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, cancel ? "OCR asset download cancelled" : "OCR asset download paused");
  EXPECT_EQ(result.error().kind, "download_interrupted");
}

// Bool() runs the test once with false and once with true.
INSTANTIATE_TEST_SUITE_P(PauseAndCancel, InterruptedAssets, ::testing::Bool());

// The model's transfer fails and cannot go on: the session is shown failed and the call answers
// with the download's error at once, since nothing would end a wait; the next call completes.
TEST_F(DocumentOcrTest, AFailedSessionEndsTheCallWithItsErrorAndTheNextCallCompletes) {
  // The fault stays until clear_faults below, so a repeated request inside the session meets the
  // same 404. The local model is missing, so no size check comes first and the HEAD in the message
  // is the download's own.
  hub->set_fault(std::string(kOwner) + "/GLM-OCR-GGUF/GLM-OCR.Q4_K_M.gguf", {.status = 404, .times = -1});
  const OcrResult<void> failed = ensure();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("OCR asset download failed: Failed to HEAD ", 0), 0u) << failed.error().chain();
  EXPECT_NE(failed.error().message.find("404 Not Found"), std::string::npos) << failed.error().chain();
  bool shown = false;
  // The failure must also be visible to the user as an event, not just in the returned error.
  for (const auto& e : seen()) shown = shown || e.status == download_events::DownloadStatus::Failed;
  EXPECT_TRUE(shown);

  hub->clear_faults();
  // The download services are the same as before, so this also shows that a failed session does
  // not block a new one.
  const OcrResult<void> again = ensure();
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(read_file(local_model), kModelBytes);
  EXPECT_EQ(read_file(local_mmproj), kMmprojBytes);
}

// ---- input checks, before any network or model ----

TEST_F(DocumentOcrTest, InputIsCheckedBeforeAnyRequest) {
  // Three pages make 4 the first number outside the document.
  write_pdf(dir / "three.pdf", 3);
  write_file(dir / "notes.txt", "x");
  write_file(dir / "README", "x");
  struct Case {
    fs::path doc;
    std::optional<std::vector<uint64_t>> list;
    std::string message;
    std::string cause;
  };
  // A refused file has the reason as its cause, whereas a refused page number is itself the
  // message and has no cause. In {1, 4} the valid 1 is passed over and the error names 4.
  const std::vector<Case> cases = {
      {dir / "notes.txt", std::nullopt, "failed to prepare document " + (dir / "notes.txt").string(),
       "Extension invalid for OCR ingestion: txt"},
      {dir / "README", std::nullopt, "failed to prepare document " + (dir / "README").string(),
       "Extension (i.e. .pdf) is required!"},
      {dir / "three.pdf", std::vector<uint64_t>{0}, "Page numbers are 1-based and must be greater than zero", ""},
      {dir / "three.pdf", std::vector<uint64_t>{1, 4}, "Requested page 4 is outside the rendered document", ""},
  };
  for (const auto& c : cases) {
    auto r = pages(c.doc, c.list);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().message, c.message);
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().causes, std::vector<std::string>{c.cause});
    }
  }
  // An empty request log proves the checks ran ahead of the asset step, since no model files are
  // present and it would have had to fetch them.
  EXPECT_TRUE(hub->requests().empty());
  // The extension is compared in lower case, so "PDF" is accepted.
  fs::copy_file(dir / "three.pdf", dir / "Scan.PDF");
  EXPECT_TRUE(prepare_document_for_ocr(dir / "Scan.PDF").ok());
}

// ---- page OCR ----

TEST_F(DocumentOcrTest, PagesAreReadInTheRequestedOrderByTheDedicatedServer) {
  write_pdf(dir / "three.pdf", 3);
  // Replies are handed out in request order: for pages 3, 1, 3 the second reply belongs to page 1.
  // The blanks around the last text must survive, because trimming belongs to join_page_texts.
  script(json::Value{{"replies", json::Value::array({{{"content", "third"}}, {{"content", "first"}},
                                                     {{"content", "  third again\n"}}})}});
  auto r = pages(dir / "three.pdf", std::vector<uint64_t>{3, 1, 3}, "Read this page");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(*r, (std::vector<OcrPageResult>{{3, "third"}, {1, "first"}, {3, "  third again\n"}}));

  // The server was started with the projector, and got one page image per request with the prompt.
  const json::Value record = *json::parse(read_file(dir / "record.json"));
  std::vector<std::string> args;
  for (const auto& a : record["args"]) args.push_back(a.get<std::string>());
  // The projector's path is the argument right after the flag.
  const auto at = std::find(args.begin(), args.end(), "--mmproj");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(fs::path(*(at + 1)), local_mmproj);
  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& req : requests) {
    const auto& content = req["body"]["messages"].back()["content"];
    ASSERT_TRUE(content.is_array()) << json::dump(req);
    // The prompt comes first and the page image second, inside one message.
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["text"], "Read this page");
    EXPECT_TRUE(content[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
  }
  auto entry = registry_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->loading_status, "loaded");
  EXPECT_EQ(entry->attributes, (std::vector<std::string>{"vision", "ocr"}));

  // A second call reuses the loaded server and fetches nothing.
  const auto pid = record["pid"];
  // An empty list means no pages, unlike an absent one, which means every page. The call still
  // asks for the backend, so an unchanged process id shows that the held one was reused.
  auto again = pages(dir / "three.pdf", std::vector<uint64_t>{});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ((*json::parse(read_file(dir / "record.json")))["pid"], pid);
}

// The held backend's server stopped: the next call loads a replacement.
TEST_F(DocumentOcrTest, AStoppedServerIsReplacedOnTheNextCall) {
  write_pdf(dir / "one.pdf", 1);
  ASSERT_TRUE(pages(dir / "one.pdf", std::nullopt).ok());
  const int first = (*json::parse(read_file(dir / "record.json")))["pid"].get<int>();
  // Killing the process outright leaves the page OCR object holding a backend whose server is
  // gone.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  std::this_thread::sleep_for(300ms);  // the server's watcher lets the backend go
  // Ten unready answers at the 20 ms health interval stretch loading to roughly 200 ms, long
  // enough for the 2 ms polling below to see "loading".
  script(json::Value{{"health_503", 10}});  // the replacement takes a while to load
  std::optional<OcrResult<std::vector<OcrPageResult>>> again;
  std::thread call([&] { again = pages(dir / "one.pdf", std::nullopt); });
  std::set<std::string> statuses;
  while (!again) {
    if (auto entry = registry_entry()) statuses.insert(entry->loading_status);
    std::this_thread::sleep_for(2ms);
  }
  call.join();
  EXPECT_TRUE(statuses.contains("loading"));
  ASSERT_TRUE(again->ok()) << again->error().chain();
  // A different process id shows that a new server was started.
  EXPECT_NE((*json::parse(read_file(dir / "record.json")))["pid"].get<int>(), first);
  ASSERT_TRUE(registry_entry());
  EXPECT_EQ(registry_entry()->loading_status, "loaded");
}

// Two calls at once: the pages of one run are never interleaved with the other's at the server.
TEST_F(DocumentOcrTest, ConcurrentCallsRunOneAfterTheOther) {
  write_pdf(dir / "three.pdf", 3);
  // The delay per answer gives the second call time to slip a page in between if the run lock did
  // not cover the whole run.
  script(json::Value{{"replies", json::Value::array({{{"content", "x"}}})}, {"chat_delay_ms", 30}});
  std::optional<OcrResult<std::vector<OcrPageResult>>> a, b;
  std::thread first([&] { a = pages(dir / "three.pdf", std::nullopt, "A"); });
  std::thread second([&] { b = pages(dir / "three.pdf", std::nullopt, "B"); });
  first.join();
  second.join();
  ASSERT_TRUE(a->ok() && b->ok());
  std::string order;
  // The prompt marks the caller, so the request log spells out the order as one letter per page.
  for (const auto& req : chat_requests()) order += req["body"]["messages"].back()["content"][0]["text"].get<std::string>();
  // Either thread may win the lock; what matters is that three equal letters stand together.
  EXPECT_TRUE(order == "AAABBB" || order == "BBBAAA") << order;
  std::set<std::string> sessions;
  for (const auto& e : seen()) sessions.insert(e.download_id);
  // Both calls begin without local files. The one that waits finds them complete, so it needs no
  // session of its own.
  EXPECT_LE(sessions.size(), 1u);
}

// An empty answer is a page's text; an answer without text fails the call, and nothing of the pages
// read before reaches the caller.
TEST_F(DocumentOcrTest, AnAnswerWithoutTextFailsTheCall) {
  write_pdf(dir / "three.pdf", 3);
  // The first call uses up the empty reply. In the second call page 1 gets "one" and page 2 gets
  // the null content.
  script(json::Value{{"replies", json::Value::array({{{"content", ""}}, {{"content", "one"}}, {{"content", nullptr}}})}});
  auto empty = pages(dir / "three.pdf", std::vector<uint64_t>{1});
  ASSERT_TRUE(empty.ok()) << empty.error().chain();
  EXPECT_EQ(*empty, (std::vector<OcrPageResult>{{1, ""}}));
  auto r = pages(dir / "three.pdf", std::vector<uint64_t>{1, 2, 3});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to OCR page 2 from " + (dir / "three.pdf").string() + ": OCR returned no text");
  // One request from the first call and two from the second: page 3 is not sent after page 2 has
  // failed.
  EXPECT_EQ(chat_requests().size(), 3u);
}

// The document changes while page 1 is read: page 2 cannot be rendered and the call answers only
// that error.
TEST_F(DocumentOcrTest, APageThatCannotBeRenderedEndsTheCall) {
  write_pdf(dir / "three.pdf", 3);
  write_pdf(dir / "short" / "one.pdf", 1);
  // The delay holds page 1 at the server while the document is exchanged.
  script(json::Value{{"chat_delay_ms", 300}});
  std::optional<OcrResult<std::vector<OcrPageResult>>> r;
  std::thread call([&] { r = pages(dir / "three.pdf", std::nullopt); });
  // Waits up to 3000 times 5 ms, about 15 s, since the download and the server start come before
  // the first page. It also stops if the call ends early.
  for (int i = 0; i < 3000 && chat_requests().empty() && !r; ++i) std::this_thread::sleep_for(5ms);
  // The rename replaces the document in one step, so the renderer does not meet a half-written
  // file. The page list was fixed at three pages, but the new document has one.
  fs::rename(dir / "short" / "one.pdf", dir / "three.pdf");
  call.join();
  ASSERT_FALSE(r->ok());
  // The renderer's reason is part of the message, which is all the OCR command shows.
  EXPECT_TRUE(r->error().message.starts_with("failed to render page 2 for OCR: ")) << r->error().message;
  EXPECT_GT(r->error().message.size(), std::string("failed to render page 2 for OCR: ").size());
  EXPECT_EQ(chat_requests().size(), 1u);
}

// A document the page renderer cannot read fails the text of ingestion with the reader's reason,
// before any asset is fetched.
TEST_F(DocumentOcrTest, AnUnreadableDocxNamesTheReason) {
  // A minimal package with an unknown border style in its one paragraph. Counting the pages lays
  // the document out, so the call already fails while resolving the page list.
  const fs::path docx = dir / "foreign.docx";
  const std::string make =
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "W = \"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"\n"
      "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
      "  z.writestr(\"[Content_Types].xml\", \"<Types xmlns=\\\"http://schemas.openxmlformats.org/package/2006/"
      "content-types\\\"><Override PartName=\\\"/word/document.xml\\\" ContentType=\\\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\\\"/></Types>\")\n"
      "  z.writestr(\"_rels/.rels\", \"<Relationships xmlns=\\\"http://schemas.openxmlformats.org/package/2006/"
      "relationships\\\"><Relationship Id=\\\"rId1\\\" Type=\\\"http://schemas.openxmlformats.org/"
      "officeDocument/2006/relationships/officeDocument\\\" Target=\\\"word/document.xml\\\"/>"
      "</Relationships>\")\n"
      "  z.writestr(\"word/document.xml\", \"<w:document xmlns:w=\\\"%s\\\"><w:body><w:p><w:pPr><w:pBdr>"
      "<w:top w:val=\\\"dashBigGap\\\"/></w:pBdr></w:pPr><w:r><w:t>x</w:t></w:r></w:p></w:body>"
      "</w:document>\" % W)\n' '" +
      docx.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  auto text = ocr->ocr_document_text(nullptr, docx);
  ASSERT_FALSE(text.ok());
  // The flat error joins the message and its causes with ": ", which carries the offending value
  // through to ingestion.
  EXPECT_EQ(text.error().message, "failed to load DOCX " + docx.string() +
                                      ": OXML parsing error: invalid value: invalid ST_Border: dashBigGap");
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(DocumentOcrTest, AFailedLoadRemovesTheRegistryEntry) {
  write_pdf(dir / "one.pdf", 1);
  // The server process ends during its start, so the backend does not become ready.
  script(json::Value{{"exit_at_start", 3}});
  auto r = pages(dir / "one.pdf", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to load dedicated OCR model");
  // The entry must be gone, or the model would go on being shown as loading.
  EXPECT_FALSE(registry_entry());
}

TEST_F(DocumentOcrTest, DocumentTextJoinsTrimmedPageSections) {
  // Page 1 loses its outer blanks. The empty page 2 keeps its heading, and the blank lines after
  // it are trimmed from the end.
  EXPECT_EQ(join_page_texts({{1, "  one \n"}, {2, ""}}), "## Page 1\n\none\n\n## Page 2");
  EXPECT_EQ(join_page_texts({}), "");
  write_pdf(dir / "two.pdf", 2);
  script(json::Value{{"replies", json::Value::array({{{"content", "A"}}, {{"content", "B"}}})}});
  // No page list is passed on this path, so both pages are read in document order.
  auto text = ocr->ocr_document_text(nullptr, dir / "two.pdf");
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "## Page 1\n\nA\n\n## Page 2\n\nB");
}

}  // namespace
}  // namespace qel::document_ocr
