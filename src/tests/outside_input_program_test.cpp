// What a real machine holds, given to the real program from outside: texts holding a NUL where a
// path, a header value or an address is expected; a FIFO, a socket, a device or a folder where a
// file was named; a link named like a model; a huge sparse document; a server whose reply never
// ends. Every call answers at once, refuses with a reason that names what it refused, and leaves
// the user's files as they were; the program ends at the end of its input.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/tests/fake_dashboard_program_fixture.h"
#include "testing/model_fixtures.h"
#include "testing/processes.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kNul("\0", 1);

std::string refused(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The kinds of things that stand where a file was named.
enum class Odd { Fifo, Socket, Device, Folder };
const Odd kOdd[] = {Odd::Fifo, Odd::Socket, Odd::Device, Odd::Folder};
const char* name_of(Odd k) {
  switch (k) {
    case Odd::Fifo: return "fifo";
    case Odd::Socket: return "sock";
    case Odd::Device: return "zero";
    case Odd::Folder: return "dir";
  }
  return "";
}

// Makes the thing at `p`; the device is /dev/zero behind a link of that name.
void make_odd(Odd kind, const fs::path& p) {
  switch (kind) {
    case Odd::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); break;
    case Odd::Socket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(p.native().size(), sizeof addr.sun_path) << p;
      std::strcpy(addr.sun_path, p.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
      ::close(fd);  // the socket file stays
      break;
    }
    case Odd::Device: fs::create_symlink("/dev/zero", p); break;
    case Odd::Folder: fs::create_directories(p); break;
  }
}

// A loopback HTTP server whose every reply (of the given status) never ends.
class EndlessServer {
 public:
  explicit EndlessServer(int status) : status_(status) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string head = "HTTP/1.1 " + std::to_string(status_) +
                               " X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"data\":[";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string block(1 << 16, ' ');
      while (!stop_ && ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(fd);
    }
  }

  int status_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class OutsideInputProgram : public testing::FakeDashboardProgramFixture {
 protected:
  void SetUp() override {
    FakeDashboardProgramFixture::SetUp();
    picked_ = root_ / "picked";
    fs::create_directories(picked_);
  }
  Json models_listed() { return call("list_local_models", {{"persistFolder", "model"}}); }
  fs::path models() const { return root_ / "data" / "model"; }
  fs::path picked_;
};

// One conversion for every text handed to the system refuses a NUL, naming the argument: the cut
// text (notes.txt) is never what is read, moved, written, uploaded or requested.
TEST_F(OutsideInputProgram, ATextHoldingANulIsRefusedNamingTheArgument) {
  std::ofstream(picked_ / "notes.txt") << "no model at all";
  std::ofstream(picked_ / "up.txt") << "not for upload";
  ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_.address()}}), (Json{{"success", "all"}}));
  const std::string notes = (picked_ / "notes.txt").string();
  const std::string up = (picked_ / "up.txt").string();
  const std::string export_to = (picked_ / "e.json").string();
  const std::string server = "http://127.0.0.1:9";
  const std::string path = "Path contains a NUL character";
  struct Row {
    std::string command;
    Json args;
    std::string key;
    std::string reason;
  };
  const Row rows[] = {
      {"prepare_local_gguf_model", {{"filePath", notes + kNul + ".gguf"}, {"moveToModelsFolder", true}}, "filePath", path},
      {"read_file_as_base64", {{"filePath", notes + kNul + ".png"}}, "filePath", path},
      {"read_file_bytes", {{"filePath", notes + kNul + ".png"}}, "filePath", path},
      {"export_feedback_json", {{"token", "t"}, {"workspaceId", "w"}, {"outputPath", export_to + kNul + "x"}},
       "outputPath", path},
      {"upload_file_from_path",
       {{"filePath", up + kNul + ".png"}, {"filename", "up.png"}, {"workspaceId", "w"}, {"token", "t"},
        {"eventTag", "e"}},
       "filePath", path},
      {"upload_workspace_file_from_path",
       {{"filePath", up + kNul + ".png"}, {"filename", "up.png"}, {"workspaceId", "w"}, {"token", "t"},
        {"eventTag", "e"}},
       "filePath", path},
      {"replace_workspace_file_from_path",
       {{"filePath", up + kNul + ".png"}, {"filename", "up.png"}, {"workspaceId", "w"}, {"fileId", "f"},
        {"token", "t"}, {"eventTag", "e"}},
       "filePath", path},
      {"ingest_document", {{"docPath", notes + kNul + ".csv"}, {"maxChunkSize", 60}}, "docPath", path},
      {"delete_document", {{"docPath", notes + kNul + ".csv"}}, "docPath", path},
      {"extract_n_ctx_train_from_gguf_command", {{"modelPath", notes + kNul + ".gguf"}}, "modelPath", path},
      {"validate_extension", {{"path", picked_.string() + kNul + "x"}}, "path", path},
      {"install_developer_extension_from_path", {{"sourcePath", picked_.string() + kNul + "x"}}, "sourcePath", path},
      {"fetch_server_models", {{"address", server + kNul + "/x"}}, "address", "Address contains a NUL character"},
      {"fetch_server_models", {{"address", server}, {"apiKey", "a" + kNul + "b"}}, "apiKey",
       "Header value contains a NUL character"},
      {"stop_download", {{"filename", "model.gguf" + kNul + "x"}, {"deleteFile", true}}, "filename", path},
      {"check_model_downloaded", {{"downloadEntry", {{"localFile", {{"path", notes + kNul + ".gguf"}}}}}},
       "downloadEntry", path},
      {"ocr_document", {{"request", {{"documentPath", notes + kNul + ".pdf"}}}}, "request", path},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.key);
    const Json answer = call(row.command, row.args);
    ASSERT_TRUE(answer.contains("rejected")) << answer;
    const std::string error = answer["rejected"].is_string() ? answer["rejected"].get<std::string>() : answer.dump();
    // A field of a record is named by the record's argument, the reason by the field's reader.
    EXPECT_EQ(error.rfind(refused(row.command, row.key, ""), 0), 0u) << error;
    EXPECT_NE(error.find(row.reason), std::string::npos) << error;
  }
  EXPECT_EQ(slurp(picked_ / "notes.txt"), "no model at all");
  EXPECT_FALSE(fs::exists(models() / "notes.txt"));
  EXPECT_FALSE(fs::exists(picked_ / "e.json"));
  EXPECT_EQ(dashboard_.calls().size(), 1u);  // the connection only: nothing was uploaded
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A key that cannot travel as a header value stops the request before anything is sent: that is
// a request that produced no answer.
TEST_F(OutsideInputProgram, AnApiKeyHoldingALineBreakIsAConnectionError) {
  const Json answer = call("fetch_server_models", {{"address", "http://127.0.0.1:9"}, {"apiKey", "a\nb"}});
  ASSERT_TRUE(answer.contains("rejected")) << answer;
  EXPECT_EQ(answer["rejected"]["error"], "connection_error") << answer;
  EXPECT_EQ(answer["rejected"]["message"].get<std::string>().rfind("Failed to connect to server: ", 0), 0u) << answer;
}

// Each command that opens a file by a path from outside answers at once for a FIFO (no writer),
// a socket, a device and a folder, and refuses it; the dashboard's lock is not held meanwhile, and
// the program ends at the end of its input.
TEST_F(OutsideInputProgram, AFifoASocketADeviceOrAFolderWhereAFileWasNamed) {
  qel_dashboard::GetFeedbackEntriesReply feedback;
  feedback.add_entries()->set_id("e1");
  dashboard_.answer(path("GetFeedbackEntries"), qel::testing::FakeDashboardAnswer::Reply(feedback));
  qel_dashboard::GetUserInfoReply user;
  user.mutable_user_info()->set_id("u1");
  dashboard_.answer(path("GetUserInfo"), qel::testing::FakeDashboardAnswer::Reply(user));
  ASSERT_EQ(call("init_client", {{"dashboardUrl", dashboard_.address()}}), (Json{{"success", "all"}}));
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();  // the stores are open

  const Json not_found = {{"success", false}, {"error", "n_ctx_train not found in GGUF file or error parsing file"}};
  for (Odd kind : kOdd) {
    const std::string name = name_of(kind);
    SCOPED_TRACE(name);
    const fs::path dir = picked_ / name;
    fs::create_directories(dir);
    for (const char* ext : {".csv", ".pdf", ".gguf", ".json", ".png"}) make_odd(kind, dir / ("x" + std::string(ext)));
    // Opening a socket file fails by itself; the others open (without waiting) and are looked at.
    const std::string opened = kind == Odd::Folder   ? "Is a directory"
                               : kind == Odd::Socket ? "No such device or address"
                                                     : "not a regular file";
    const std::string reason = kind == Odd::Folder ? "Is a directory" : "not a regular file";

    Json ingested = call("ingest_document", {{"docPath", (dir / "x.csv").string()}, {"maxChunkSize", 60}});
    ASSERT_TRUE(ingested.contains("rejected")) << ingested;
    EXPECT_NE(ingested["rejected"]["error"].get<std::string>().find(opened), std::string::npos) << ingested;

    EXPECT_EQ(call("extract_n_ctx_train_from_gguf_command", {{"modelPath", (dir / "x.gguf").string()}}), not_found);

    Json presence = call("check_model_downloaded", {{"downloadEntry", {{"localFile", {{"path", (dir / "x.gguf").string()}}}}}});
    EXPECT_EQ(presence["downloaded"], false) << presence;
    EXPECT_EQ(presence["primaryExists"], false) << presence;

    Json ocr = call("ocr_document", {{"request", {{"documentPath", (dir / "x.pdf").string()}}}});
    EXPECT_EQ(ocr["rejected"]["error_type"], "document_render_failed") << ocr;

    Json exported = call("export_feedback_json",
                         {{"token", "t"}, {"workspaceId", "w"}, {"outputPath", (dir / "x.json").string()}});
    EXPECT_EQ(exported["rejected"]["error"], "file_creation_error") << exported;
    EXPECT_NE(exported["rejected"]["message"].get<std::string>().find(reason), std::string::npos) << exported;
    EXPECT_EQ(call("get_user_info", {{"token", "t"}})["id"], "u1");

    Json prepared = call("prepare_local_gguf_model", {{"filePath", (dir / "x.gguf").string()}, {"moveToModelsFolder", true}});
    EXPECT_EQ(prepared["rejected"]["error"], "not_a_file") << prepared;

    Json read = call("read_file_as_base64", {{"filePath", (dir / "x.png").string()}});
    ASSERT_TRUE(read.contains("rejected")) << read;
    EXPECT_NE(read["rejected"].get<std::string>().find(opened), std::string::npos) << read;

    // Nothing took the place of what was there.
    std::error_code ec;
    EXPECT_FALSE(fs::is_regular_file(dir / "x.json", ec));
  }
  // The export writes a file that is not there yet, and replaces one that is, whole.
  std::ofstream(picked_ / "kept.json") << std::string(4096, 'x');
  EXPECT_EQ(call("export_feedback_json",
                 {{"token", "t"}, {"workspaceId", "w"}, {"outputPath", (picked_ / "kept.json").string()}}),
            Json(1));
  EXPECT_EQ(Json::parse(slurp(picked_ / "kept.json"))["entries"][0]["id"], "e1");
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A link named like a model is checked on what a move would take: the file it leads to must be
// a GGUF model. A refused link moves nothing. A moved model's extension is ".gguf" in lower case,
// so the models folder lists it.
TEST_F(OutsideInputProgram, ALinkNamedLikeAModelAndAModelNamedInCapitals) {
  std::ofstream(picked_ / "notes.txt") << "only notes";
  fs::create_symlink(picked_ / "notes.txt", picked_ / "link.gguf");
  Json refused_link = call("prepare_local_gguf_model", {{"filePath", (picked_ / "link.gguf").string()}, {"moveToModelsFolder", true}});
  EXPECT_EQ(refused_link["rejected"]["error"], "invalid_link_target") << refused_link;
  EXPECT_NE(refused_link["rejected"]["message"].get<std::string>().find("notes.txt"), std::string::npos);
  EXPECT_EQ(slurp(picked_ / "notes.txt"), "only notes");
  EXPECT_TRUE(fs::is_symlink(picked_ / "link.gguf"));
  EXPECT_FALSE(fs::exists(models() / "notes.txt"));

  // A content-addressed blob behind a link named like a model is a model: it moves, named
  // ".gguf" so that it is listed.
  ASSERT_TRUE(qel::testing::write_gguf(picked_ / "blob-5f3a").ok());
  fs::create_symlink(picked_ / "blob-5f3a", picked_ / "cached.gguf");
  Json blob = call("prepare_local_gguf_model", {{"filePath", (picked_ / "cached.gguf").string()}, {"moveToModelsFolder", true}});
  EXPECT_EQ(blob["filename"], "blob-5f3a.gguf") << blob;
  EXPECT_FALSE(fs::exists(picked_ / "blob-5f3a"));

  ASSERT_TRUE(qel::testing::write_gguf(picked_ / "My Model.GGUF").ok());
  Json moved = call("prepare_local_gguf_model", {{"filePath", (picked_ / "My Model.GGUF").string()}, {"moveToModelsFolder", true}});
  EXPECT_EQ(moved["status"], "ok") << moved;
  EXPECT_EQ(moved["filename"], "My Model.gguf");
  EXPECT_EQ(moved["path"], (models() / "My Model.gguf").string());
  // A second one of that name takes the next free name, in the same spelling.
  ASSERT_TRUE(qel::testing::write_gguf(picked_ / "My Model.Gguf").ok());
  EXPECT_EQ(call("prepare_local_gguf_model", {{"filePath", (picked_ / "My Model.Gguf").string()}, {"moveToModelsFolder", true}})["filename"],
            "My Model-1.gguf");
  Json listed = models_listed()["models"];
  std::vector<std::string> names;
  for (const auto& m : listed) names.push_back(fs::path(m.get<std::string>()).filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"My Model-1.gguf", "My Model.gguf", "blob-5f3a.gguf"})) << listed;
  // Used in place, a model keeps its own name.
  ASSERT_TRUE(qel::testing::write_gguf(picked_ / "Stay.GGUF").ok());
  EXPECT_EQ(call("prepare_local_gguf_model", {{"filePath", (picked_ / "Stay.GGUF").string()}, {"moveToModelsFolder", false}})["filename"],
            "Stay.GGUF");
}

// Documents are refused above their size limit before they are read: a 100 GB sparse file costs
// the program nothing.
TEST_F(OutsideInputProgram, AHugeSparseDocumentIsRefusedBeforeItIsRead) {
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  const uint64_t huge = 100ull << 30;
  for (const char* name : {"big.csv", "big.pdf", "big.xlsx"}) {
    std::ofstream(picked_ / name) << "x";
    fs::resize_file(picked_ / name, huge);
  }
  const std::string limit = "larger than the limit of 268435456 bytes";
  for (const char* name : {"big.csv", "big.pdf", "big.xlsx"}) {
    SCOPED_TRACE(name);
    Json ingested = call("ingest_document", {{"docPath", (picked_ / name).string()}, {"maxChunkSize", 60}});
    ASSERT_TRUE(ingested.contains("rejected")) << ingested;
    EXPECT_NE(ingested["rejected"]["error"].get<std::string>().find(limit), std::string::npos) << ingested;
  }
  Json ocr = call("ocr_document", {{"request", {{"documentPath", (picked_ / "big.pdf").string()}}}});
  EXPECT_EQ(ocr["rejected"]["error_type"], "document_render_failed") << ocr;
  // The program's peak memory stayed far below the file's size.
  EXPECT_LT(qel::testing::status_kib(program_->pid(), "VmHWM"), 1024ull * 1024) << "kB";
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A reply read whole is cut at the client's limit with a clear error, whatever its status; the
// server's endless body never reaches the memory.
TEST_F(OutsideInputProgram, AServerWhoseReplyNeverEndsIsCutAtTheLimit) {
  EndlessServer ok(200), failing(500);
  Json listed = call("fetch_server_models", {{"address", ok.base()}});
  EXPECT_EQ(listed, (Json{{"rejected",
                           {{"error", "parse_error"},
                            {"message", "Failed to parse server response: Maximum file size exceeded"}}}}));
  Json refused_list = call("fetch_server_models", {{"address", failing.base()}});
  EXPECT_EQ(refused_list["rejected"]["error"], "server_error") << refused_list;
  EXPECT_EQ(refused_list["rejected"]["status"], 500);
  EXPECT_LT(qel::testing::status_kib(program_->pid(), "VmHWM"), 1024ull * 1024) << "kB";
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// An extension's manifest read from a FIFO (no writer), a device or a link to one is refused at
// once by every road that reads it: validation, a developer install, a refresh and the start-up,
// which leaves the entry out and answers. Nothing grows without bound.
TEST_F(OutsideInputProgram, AnExtensionManifestThatIsAFifoOrADeviceIsRefusedAtOnce) {
  const fs::path extensions = root_ / "data" / "extensions";
  for (Odd kind : {Odd::Fifo, Odd::Device}) {
    const std::string name = name_of(kind);
    SCOPED_TRACE(name);
    const fs::path source = picked_ / ("ext-" + name);
    fs::create_directories(source);
    make_odd(kind, source / "extension.json");
    std::ofstream(source / "index.html") << "<p>page</p>";

    Json validated =
        value_of(program_->call("validate_extension", {{"path", source.string()}}, std::chrono::seconds(20)));
    ASSERT_TRUE(validated.is_object()) << validated;
    EXPECT_EQ(validated["valid"], false) << validated;
    EXPECT_NE(validated.dump().find("not a regular file"), std::string::npos) << validated;

    Json installed = value_of(program_->call("install_developer_extension_from_path", {{"sourcePath", source.string()}},
                                             std::chrono::seconds(20)));
    ASSERT_TRUE(installed.contains("rejected")) << installed;
    EXPECT_NE(installed.dump().find("not a regular file"), std::string::npos) << installed;

    // Put into the extensions folder itself, it is left out of a refresh.
    fs::create_directories(extensions / ("in-" + name));
    make_odd(kind, extensions / ("in-" + name) / "extension.json");
    Json refreshed = program_->call("refresh_extensions", Json::object(), std::chrono::seconds(20));
    ASSERT_FALSE(refreshed.is_null()) << "no answer";
    Json listed = value_of(program_->call("list_extensions"));
    EXPECT_TRUE(listed.is_array());
    EXPECT_EQ(listed, Json::array()) << listed;
  }
  EXPECT_LT(qel::testing::status_kib(program_->pid(), "VmHWM"), 1024ull * 1024) << "kB";
  // A start with both in the extensions folder answers and ends.
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  start({{"QEL_LOG", "info"}});
  Json listed = value_of(program_->call("list_extensions", Json::object(), std::chrono::seconds(30)));
  EXPECT_EQ(listed, Json::array()) << listed << program_->log();
  EXPECT_NE(program_->log().find("not a regular file"), std::string::npos) << program_->log();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A document whose bytes cannot be read (a link to /proc/self/mem, where every read fails) is an
// error naming the cause, on the ingestion's road as on the OCR's; a missing document's error
// carries the system's cause on both.
TEST_F(OutsideInputProgram, ADocumentThatCannotBeReadIsAnErrorWithItsCause) {
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  fs::create_symlink("/proc/self/mem", picked_ / "mem.docx");
  Json ingested = call("ingest_document", {{"docPath", (picked_ / "mem.docx").string()}, {"maxChunkSize", 60}});
  ASSERT_TRUE(ingested.contains("rejected")) << ingested;
  const std::string error = ingested["rejected"].dump();
  EXPECT_EQ(error.find("panicked"), std::string::npos) << error;
  EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
  Json ocr = call("ocr_document", {{"request", {{"documentPath", (picked_ / "mem.docx").string()}}}});
  ASSERT_TRUE(ocr.contains("rejected")) << ocr;
  EXPECT_NE(ocr.dump().find("Input/output error"), std::string::npos) << ocr;

  for (const char* name : {"missing.pdf", "missing.docx"}) {
    SCOPED_TRACE(name);
    const std::string missing = (picked_ / name).string();
    Json absent = call("ingest_document", {{"docPath", missing}, {"maxChunkSize", 60}});
    ASSERT_TRUE(absent.contains("rejected")) << absent;
    EXPECT_NE(
        absent["rejected"].dump().find("failed to access input document " + missing + ": No such file or directory"),
        std::string::npos)
        << absent;
    Json absent_ocr = call("ocr_document", {{"request", {{"documentPath", missing}}}});
    EXPECT_NE(absent_ocr.dump().find("failed to access input document " + missing + ": No such file or directory"),
              std::string::npos)
        << absent_ocr;
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A file read whole for the interface costs the program about its own size, not a multiple: the
// answer's text (four characters a byte as a list of numbers, four for three in Base64) goes out
// in pieces as it is written. The peak is measured from the moment of the call.
TEST_F(OutsideInputProgram, AFileReadWholeCostsAboutItsOwnSize) {
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  struct Case {
    std::string command;
    uint64_t bytes;
  };
  for (const Case& c : {Case{"read_file_as_base64", 96ull << 20}, Case{"read_file_bytes", 24ull << 20}}) {
    SCOPED_TRACE(c.command);
    const fs::path file = picked_ / (c.command + ".bin");
    {
      std::ofstream out(file, std::ios::binary);
      const std::string block(1 << 20, '\xff');  // the longest text per byte in a list: "255,"
      for (uint64_t i = 0; i < (c.bytes >> 20); ++i) out << block;
    }
    ASSERT_TRUE(qel::testing::reset_peak(program_->pid()));
    const uint64_t before = qel::testing::status_kib(program_->pid(), "VmHWM");
    const Json line = program_->call(c.command, {{"filePath", file.string()}}, std::chrono::seconds(240));
    const uint64_t peak = qel::testing::status_kib(program_->pid(), "VmHWM");
    ASSERT_TRUE(line.value("ok", false)) << line.dump().substr(0, 300);
    const Json& value = line["value"];
    if (value.is_string()) {
      EXPECT_EQ(value.get_ref<const std::string&>().size(), (c.bytes + 2) / 3 * 4);
      EXPECT_EQ(value.get_ref<const std::string&>().substr(0, 8), "////////");
    } else {
      EXPECT_EQ(value["size"], c.bytes);
      EXPECT_EQ(value["filename"], c.command + ".bin");
      ASSERT_EQ(value["content"].size(), c.bytes);
      EXPECT_EQ(value["content"][0], 255);
      EXPECT_EQ(value["content"][c.bytes - 1], 255);
    }
    EXPECT_LT(peak - before, (c.bytes + c.bytes / 4 + (16ull << 20)) / 1024)
        << "KiB above the " << before << " KiB held before the call";
    fs::remove(file);
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// Without libcurl, the call that needs it fails with the library's own text, as every lazily
// opened library reports it. The library is hidden by a file of its name that does not load,
// found first on the library path.
TEST_F(OutsideInputProgram, AMissingHttpLibraryFailsTheCallThatNeedsIt) {
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  const fs::path hidden = root_ / "hidden-libraries";
  fs::create_directories(hidden);
  std::ofstream(hidden / "libcurl.so.4") << "not a library";
  start({{"LD_LIBRARY_PATH", hidden.string()}});
  Json listed = call("fetch_server_models", {{"address", "http://127.0.0.1:9"}});
  EXPECT_EQ(listed["rejected"]["error"], "client_build_error") << listed;
  EXPECT_EQ(listed["rejected"]["message"], "Failed to build HTTP client: libcurl could not be loaded: " +
                                               (hidden / "libcurl.so.4").string() + ": file too short")
      << listed;
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::app
