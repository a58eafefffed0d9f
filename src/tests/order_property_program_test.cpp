// A model of the whole command table's order, tried through the real qel-tarvel-headless program:
// from a seed, a random sequence of calls over a small set of things named in several spellings
// (threads, the settings, dashboard logins, download folders and their files, the log, the removal
// of all data, controls of unknown work, reads, the exit), sent back to back to one program and one
// at a time, in the same order, to another. After each sequence the final states must be equal
// (threads, settings, logins, the data folder's files with their digests, the download outputs),
// and again after both programs are started anew.
//
// The suite runs the kept seeds, then new ones for a bounded time; QEL_ORDER_PROPERTY_SECONDS
// sets that time (the bench's long run), QEL_ORDER_PROPERTY_SEEDS a comma-separated list of seeds
// to run instead. The model-file family (imports from another file system, model folder listings
// and purges, loads in the real llama-server) runs with QEL_ORDER_PROPERTY_MODEL_FILES=1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/secrets_manager/secrets.h"
#include "testing/file_bytes.h"
#include "testing/headless_program.h"
#include "testing/model_fixtures.h"
#include "testing/nginx.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = qel::testing::HeadlessProgram::Json;

struct Call {
  std::string cmd;
  Json args;
};

// Seeds run first in every suite run. A seed names its sequence only on programs in the state the
// seeds before it left, so a sequence that once ended otherwise than one at a time is kept as a
// case of its own (KeptCasesEndAsOneAtATime).
constexpr unsigned kKeptSeeds[] = {1, 2, 3};
// Stands for the folder a program imports model files from, in the arguments of a drawn call.
constexpr std::string_view kImports = "@imports/";

// The families of calls a sequence draws from.
enum Family : unsigned {
  kThreads = 1u << 0,
  kSettings = 1u << 1,
  kLogins = 1u << 2,
  kDownloads = 1u << 3,
  kLogs = 1u << 4,
  kRemoval = 1u << 5,
  kControls = 1u << 6,
  kReads = 1u << 7,
  kExit = 1u << 8,
  kModelFiles = 1u << 9,  // answered in place, imports, loads, sessions
};
constexpr unsigned kHolding = kThreads | kSettings | kLogins | kDownloads | kLogs | kRemoval | kControls | kReads | kExit;

// One program on its own folders.
struct Program {
  fs::path root;
  std::unique_ptr<qel::testing::HeadlessProgram> process;
  fs::path data() const { return root / "data"; }
};

class OrderPropertyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qel-order-property-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "www");
    for (int f = 1; f <= 2; ++f) {
      std::ofstream(root_ / "www" / ("f" + std::to_string(f) + ".bin"), std::ios::binary)
          << qel::testing::pattern(96 << 10, static_cast<unsigned>(f));
    }
    auto nginx = qel::testing::Nginx::start(root_ / "www", root_ / "nginx", {.server_directives = "limit_rate 256k;"});
    ASSERT_TRUE(nginx.ok()) << nginx.error().message;
    nginx_ = std::move(nginx).value();
    one_.root = root_ / "one-at-a-time";
    all_.root = root_ / "back-to-back";
  }
  void TearDown() override {
    one_.process.reset();
    all_.process.reset();
    nginx_.reset();
    fs::remove_all(root_);
  }

  void start(Program& p) {
    fs::create_directories(p.root);
    std::map<std::string, std::optional<std::string>> env = {
        {"QEL_APP_DATA_DIR", p.data().string()},
        {"XDG_CONFIG_HOME", (p.root / "config").string()},
        {"XDG_DATA_HOME", (p.root / "xdg-data").string()},
        {"QEL_RIG_PORT", std::nullopt},  // the program reserves its server's port
        {"LLAMA_ARG_THREADS", "1"},
        {"QEL_LOG", "info"},
        {"NO_COLOR", "1"}};
    std::string error;
    p.process = qel::testing::HeadlessProgram::start(QEL_HEADLESS_PATH, env, p.root / "stderr.log", &error);
    ASSERT_NE(p.process, nullptr) << error;
    // The start-up's seeding holds the calls; the thread record's shape comes from the program.
    const Json made = value_of(p.process->call("new_thread", Json::object(), 120s));
    ASSERT_TRUE(made.contains("id")) << made << log(p);
    if (thread_shape_.is_null()) thread_shape_ = made;
    ASSERT_TRUE(value_of(p.process->call("delete_thread", {{"threadId", made["id"]}}, 120s)).is_null());
  }
  void finish(Program& p) {
    if (!p.process) return;
    EXPECT_EQ(p.process->finish(60s), std::optional<int>(0)) << log(p);
    p.process.reset();
  }
  static std::string log(const Program& p) {
    std::ifstream in(p.root / "stderr.log");
    std::string text(std::istreambuf_iterator<char>(in), {});
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }
  static Json value_of(const Json& line) {
    if (line.is_null()) return line;
    return line.value("ok", false) ? line["value"] : Json{{"rejected", line["error"]}};
  }

  // A thread record with id `key`, titled `title`.
  Json thread(const std::string& id, const std::string& title) const {
    Json t = thread_shape_;
    t["id"] = id;
    t["title"] = title;
    return t;
  }

  // The next call of a sequence drawn from `families`.
  Call draw(std::mt19937& rng, unsigned families) {
    auto pick = [&](auto const& options) { return options[std::uniform_int_distribution<size_t>(0, std::size(options) - 1)(rng)]; };
    const int n = std::uniform_int_distribution<int>(0, 99)(rng);
    static const std::vector<std::string> kThreadSpellings[] = {{"thread:p1", " p1", "p1"}, {"thread:p2", " p2", "p2"}};
    static const std::vector<std::string> kUrls = {"https://a.example.test/", "https://A.example.test", "https://a.example.test:443/",
                                                   "https://b.example.test/"};
    static const std::vector<std::string> kFolders = {"dla", "./dla", "dla/", "./dla/", "dlb"};
    static const std::vector<std::string> kFiles = {"f1.bin", "f2.bin"};
    for (;;) {
      const unsigned family = 1u << std::uniform_int_distribution<unsigned>(0, 9)(rng);
      if (!(families & family)) continue;
      const std::string value = std::to_string(n);
      switch (family) {
        case kThreads: {
          const auto& spellings = pick(kThreadSpellings);
          if (n < 55) return {"update_thread", {{"thread", thread(pick(spellings), "t" + value)}}};
          if (n < 75) return {"delete_thread", {{"threadId", pick(spellings)}}};
          if (n < 90) return {"get_full_thread_object", {{"threadId", pick(spellings)}}};
          return {"get_thread_list", Json::object()};
        }
        case kSettings:
          if (n < 70) return {"set_settings", {{"json", {{pick(kFiles), n}, {"last", value}}}}};
          return {"get_settings", Json::object()};
        case kLogins:
          if (n < 50) return {"store_dashboard_login", {{"url", pick(kUrls)}, {"login", {{"username", "u"}, {"password", value}}}}};
          if (n < 75) return {"delete_dashboard_login", {{"url", pick(kUrls)}}};
          if (n < 90) return {"get_password", {{"url", pick(kUrls)}}};
          return {"get_secrets_with_blanked_passwords", Json::object()};
        case kDownloads: {
          const std::string file = pick(kFiles);
          if (n < 65) {
            return {"http_download_command",
                    {{"urlAndOutputNames", Json::array({Json::array({nginx_->base_url() + "/" + file, file})})},
                     {"persistFolder", pick(kFolders)}}};
          }
          return {"purge_persist_folder", {{"persistFolder", pick(kFolders)}}};
        }
        case kLogs:
          if (n < 50) return {"add_log", {{"message", "entry " + value}}};
          if (n < 75) return {"get_document_names", Json::object()};
          return {"clear_logs", Json::object()};
        case kRemoval:
          if (n < 30) return {"delete_all_data", Json::object()};
          continue;
        case kControls:
          if (n < 25) return {"cancel_download", {{"downloadId", "unknown-" + value}}};
          if (n < 50) return {"pause_download", {{"downloadId", "unknown-" + value}}};
          if (n < 75) return {"stop_generation", {{"modelId", "m" + value}}};
          return {"unload_model_command", {{"modelId", "m" + value}}};
        case kReads:
          if (n < 30) return {"is_debug_mode", Json::object()};
          if (n < 60) return {"list_active_downloads", Json::object()};
          return {"get_thread_list", Json::object()};
        case kExit:
          continue;  // the last call only (sequence)
        case kModelFiles: {
          static const std::vector<std::string> kModelFolders = {"model", "./model", "model/", "model/."};
          if (n < 20) {
            return {"prepare_local_gguf_model",
                    {{"path", std::string(kImports) + "m" + std::to_string(next_import_++ % 4) + ".gguf"},
                     {"moveToModelsFolder", n < 10}}};
          }
          if (n < 35) return {"list_local_models", {{"persistFolder", pick(kModelFolders)}}};
          if (n < 45) return {"get_models_folder_path", Json::object()};
          if (n < 55) return {"purge_persist_folder", {{"persistFolder", pick(kModelFolders)}}};
          if (n < 70 && (families & kDownloads)) {
            return {"http_download_command",
                    {{"urlAndOutputNames", Json::array({Json::array({nginx_->base_url() + "/f1.bin", "m0.gguf"})})},
                     {"persistFolder", pick(kModelFolders)}}};
          }
          if (n < 85 && !llama_model_.empty()) {
            return {"set_model_command",
                    {{"modelId", "tiny"}, {"modelRef", {{"localFile", {{"path", llama_model_.string()}}}}}}};
          }
          return {"unload_model_command", {{"modelId", "tiny"}}};
        }
        default:
          continue;
      }
    }
  }

  // A sequence of 6 to 18 calls; one in four ends with the exit. The exit stops the downloads
  // under way (as the end of the input does: a transfer is long work nobody waits for once the
  // program ends), so a sequence that ends with it draws none.
  std::vector<Call> sequence(unsigned seed, unsigned families) {
    std::mt19937 rng(seed);
    const int length = std::uniform_int_distribution<int>(6, 18)(rng);
    const bool exits = (families & kExit) && std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    if (exits) families &= ~unsigned{kDownloads};
    std::vector<Call> calls;
    for (int i = 0; i + (exits ? 1 : 0) < length; ++i) calls.push_back(draw(rng, families));
    if (exits) calls.push_back({"plugin:process|exit", Json::object()});
    return calls;
  }

  // The arguments as `p` gets them: each program imports from a folder of its own.
  Json args_for(const Program& p, const Json& args) const {
    std::string text = args.dump();
    for (size_t at; (at = text.find(kImports)) != std::string::npos;) text.replace(at, kImports.size(), imports_of(p).string() + "/");
    return Json::parse(text);
  }
  fs::path imports_of(const Program& p) const { return imports_ / p.root.filename(); }
  // The import files in place again in each program's folder.
  void restore_imports() {
    if (imports_.empty()) return;
    for (const Program* p : {&one_, &all_}) {
      fs::create_directories(imports_of(*p));
      for (int m = 0; m < 4; ++m) {
        const fs::path file = imports_of(*p) / ("m" + std::to_string(m) + ".gguf");
        if (!fs::exists(file)) {
          ASSERT_TRUE(qel::testing::write_gguf(file).ok());
        }
      }
    }
  }

  // An answer as it can be compared between the two programs: the program's own folders are
  // written as <root>, the log's text (its times) and the download listing (its timing) are left
  // out.
  Json comparable(const Program& p, const Call& c, const Json& line) const {
    std::string text = line.dump();
    for (const std::string& root : {p.root.string(), imports_of(p).string()}) {
      for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
    }
    const Json answer = Json::parse(text);
    // A load is ended early by a later load or unload of its model, or by the exit, that waits
    // for it (on_wait): that is the later call's effect, as it would be one at a time.
    if (c.cmd == "set_model_command" &&
        (answer == Json{{"status", "done"}} || answer.dump().find("was cancelled before it finished") != std::string::npos)) {
      return "loaded, or ended by a later call";
    }
    if (c.cmd == "get_logs" || c.cmd == "list_active_downloads") return answer.is_array() || answer.is_string();
    if (c.cmd == "get_thread_list") return threads_of(answer);
    if (c.cmd == "get_full_thread_object" && answer.is_object()) {
      return Json{{"id", answer.value("id", "")}, {"title", answer.value("title", "")}};
    }
    return answer;
  }
  static Json threads_of(const Json& list) {
    if (!list.is_array()) return list;
    std::map<std::string, std::string> out;
    for (const Json& t : list) out[t.value("id", "")] = t.value("title", "");
    return out;
  }

  std::vector<Json> one_at_a_time(Program& p, const std::vector<Call>& calls) {
    std::vector<Json> out;
    for (const Call& c : calls) out.push_back(comparable(p, c, value_of(p.process->call(c.cmd, args_for(p, c.args), 120s))));
    return out;
  }
  std::vector<Json> back_to_back(Program& p, const std::vector<Call>& calls) {
    std::vector<std::pair<std::string, Json>> sent;
    for (const Call& c : calls) sent.emplace_back(c.cmd, args_for(p, c.args));
    const std::vector<int> ids = p.process->send_all(sent);
    EXPECT_EQ(ids.size(), sent.size());
    std::vector<Json> out;
    for (size_t i = 0; i < ids.size(); ++i) out.push_back(comparable(p, calls[i], value_of(p.process->answer(ids[i], 120s))));
    return out;
  }

  // The files below the data folder with their sizes and digests; the stores (database files,
  // keys and lock, whose bytes differ from run to run) only by being there.
  static Json files(const fs::path& data) {
    Json out = Json::object();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path rel = fs::relative(it->path(), data, ec);
      const std::string top = rel.begin()->string();
      const std::string name = rel.filename().string();
      if (top == "backend" || top == "cache" || name == "docdb.lock" || name == secrets_manager::kKeyFileName ||
          name == "local_dashboard.key") {
        out[rel.string()] = "store";
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory()) {
        out[rel.string()] = "folder";
      } else {
        const std::string bytes = qel::testing::slurp(it->path());
        out[rel.string()] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
      }
    }
    return out;
  }
  Json state(Program& p) {
    auto ask = [&](const std::string& cmd, const Json& args = Json::object()) {
      return value_of(p.process->call(cmd, args, 120s));
    };
    Json logins = Json::object();
    for (const char* url : {"https://a.example.test/", "https://b.example.test/"}) logins[url] = ask("get_password", {{"url", url}});
    // A late write of a download's transfer would show within this.
    std::this_thread::sleep_for(200ms);
    return Json{{"threads", threads_of(ask("get_thread_list"))},
                {"settings", ask("get_settings")},
                {"logins", logins},
                {"files", files(p.data())}};
  }
  // The persisted state, read by programs started anew.
  void restart_both() {
    finish(one_);
    finish(all_);
    start(one_);
    start(all_);
  }

  // Each sequence `rounds` times on both programs, compared after each round.
  void run_cases(const std::function<std::vector<std::vector<Call>>()>& cases, int rounds) {
    start(one_);
    start(all_);
    if (HasFatalFailure()) return;
    int index = 0;
    for (const std::vector<Call>& calls : cases()) {
      SCOPED_TRACE("case " + std::to_string(index++));
      for (int round = 0; round < rounds; ++round) {
        const std::vector<Json> expected = one_at_a_time(one_, calls);
        const std::vector<Json> got = back_to_back(all_, calls);
        EXPECT_EQ(got, expected) << "round " << round;
        EXPECT_EQ(state(all_), state(one_)) << "round " << round;
        if (HasFailure()) return;
      }
    }
    restart_both();
    EXPECT_EQ(state(all_), state(one_)) << "after a restart";
    finish(one_);
    finish(all_);
  }

  // Runs the seeds (then new ones until `budget` has passed); a failing seed is named.
  void run(std::vector<unsigned> seeds, unsigned families, std::chrono::seconds budget) {
    start(one_);
    start(all_);
    if (HasFatalFailure()) return;
    const auto until = std::chrono::steady_clock::now() + budget;
    unsigned next = 1000;
    for (size_t i = 0; i < seeds.size() || (budget.count() > 0 && std::chrono::steady_clock::now() < until); ++i) {
      const unsigned seed = i < seeds.size() ? seeds[i] : next++;
      const std::vector<Call> calls = sequence(seed, families);
      std::ostringstream shown;
      for (const Call& c : calls) {
        const Json shown_args = c.args.contains("thread") ? Json{{"id", c.args["thread"]["id"]}, {"title", c.args["thread"]["title"]}}
                                                          : c.args;
        shown << "\n  " << c.cmd << " " << shown_args.dump().substr(0, 200);
      }
      SCOPED_TRACE("seed " + std::to_string(seed) + ":" + shown.str());
      restore_imports();
      const std::vector<Json> expected = one_at_a_time(one_, calls);
      const std::vector<Json> got = back_to_back(all_, calls);
      const bool exited = calls.back().cmd == "plugin:process|exit";
      if (exited) restart_both();
      const Json expected_state = state(one_), got_state = state(all_);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(got_state, expected_state);
      if (got != expected || got_state != expected_state) {
        ADD_FAILURE() << "seed " << seed << " ends otherwise back to back; keep it in kKeptSeeds" << "\n" << log(all_);
        break;
      }
      ++sequences_;
    }
    restart_both();
    EXPECT_EQ(state(all_), state(one_)) << "after a restart";
    finish(one_);
    finish(all_);
  }

  static std::vector<unsigned> seeds_from_env(std::vector<unsigned> fallback) {
    const char* text = std::getenv("QEL_ORDER_PROPERTY_SEEDS");
    if (!text || !*text) return fallback;
    std::vector<unsigned> out;
    std::stringstream in(text);
    for (std::string one; std::getline(in, one, ',');) out.push_back(static_cast<unsigned>(std::stoul(one)));
    return out;
  }
  static std::chrono::seconds budget_from_env(std::chrono::seconds fallback) {
    const char* text = std::getenv("QEL_ORDER_PROPERTY_SECONDS");
    return text && *text ? std::chrono::seconds(std::stol(text)) : fallback;
  }

  fs::path root_;
  std::unique_ptr<qel::testing::Nginx> nginx_;
  Program one_, all_;
  Json thread_shape_;
  fs::path imports_;
  fs::path llama_model_;
  unsigned next_import_ = 0;
  int sequences_ = 0;
};

TEST_F(OrderPropertyProgram, BackToBackEndsAsOneAtATime) {
  const bool listed = std::getenv("QEL_ORDER_PROPERTY_SEEDS") && *std::getenv("QEL_ORDER_PROPERTY_SEEDS");
  run(seeds_from_env({std::begin(kKeptSeeds), std::end(kKeptSeeds)}), kHolding,
      listed ? std::chrono::seconds(0) : budget_from_env(std::chrono::seconds(30)));
  RecordProperty("sequences", sequences_);
}

// The sequences the random model once found ending otherwise back to back.
TEST_F(OrderPropertyProgram, KeptCasesEndAsOneAtATime) {
  run_cases(
      [&] {
        // A listing of some hundred kilobytes, streamed from the database as its answer goes out, then
        // writes of its members in two spellings: the listing shows the threads as they were
        // before them.
        std::vector<Call> listing;
        for (int t = 3; t < 7; ++t) {
          Json big = thread("p" + std::to_string(t), "big");
          big["messages"] = Json::array({{{"role", "user"},
                                          {"content", Json::array({{{"type", "text"},
                                                                    {"content", std::string(100 << 10, 'a' + t)}}})}}});
          listing.push_back({"update_thread", {{"thread", big}}});
        }
        for (const Call& c : std::vector<Call>{{"update_thread", {{"thread", thread(" p2", "t37")}}},
                                               {"get_thread_list", Json::object()},
                                               {"update_thread", {{"thread", thread(" p2", "t20")}}},
                                               {"update_thread", {{"thread", thread("thread:p2", "t23")}}}}) {
          listing.push_back(c);
        }
        // Calls the shell's thread answers in place, read with the others: the listing's answer
        // goes out only once they are taken up, while the writes after it run.
        for (int i = 0; i < 60; ++i) listing.push_back({"is_debug_mode", Json::object()});
        listing.push_back({"get_thread_list", Json::object()});
        return std::vector<std::vector<Call>>{
            listing,
            // Reads right before a removal, whose database closes once the listing is out.
            {{"get_thread_list", Json::object()},
             {"get_settings", Json::object()},
             {"delete_all_data", Json::object()},
             {"update_thread", {{"thread", thread("p1", "after")}}}},
        };
      },
      5);
}

// The model files, the models folder and the download outputs in it: every command that touches
// them takes its turn in the call order, the imports from another file system and loads in the
// real llama-server included.
TEST_F(OrderPropertyProgram, ModelFilesBackToBackEndAsOneAtATime) {
  const char* on = std::getenv("QEL_ORDER_PROPERTY_MODEL_FILES");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "QEL_ORDER_PROPERTY_MODEL_FILES=1 runs the model-file family";
  auto built = qel::testing::find_built_llama_server();
  ASSERT_TRUE(built.ok()) << built.error().message;
  llama_model_ = root_ / "tiny-llama.gguf";
  ASSERT_TRUE(qel::testing::write_tiny_llama_gguf(llama_model_, *built).ok());
  // Imports come from another file system (a move there is a copy and a removal).
  imports_ = fs::path("/dev/shm") / ("qel-order-imports-" + std::to_string(getpid()));
  fs::create_directories(imports_);
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{imports_};
  run(seeds_from_env({1, 2, 3, 4, 5, 6, 7, 8}), kHolding | kModelFiles, budget_from_env(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace qel::app
