// A model of the whole command table's order, tried through the real qel-tarvel-headless program.
// The generator is made from the tables themselves: every row of the application's table
// (`type_bindings::command_table()`) and of the extension bridge's (`bridge_commands()`) has an
// argument maker here, over one shared pool of things named in several spellings (data-folder
// paths with "..", "//", another case and a link; files outside it the same way; thread ids as
// "thread:X", " X", "X" and as record ids; logins by address forms; the dashboard's ids; extension
// ids; storage keys with blanks), and a row without a maker fails EveryRowHasAnArgumentMaker, so a
// new command cannot be left out. Beside the commands the model draws the local dashboard's gRPC
// methods (its method table, `qel_dashboard::service_methods()`), sent by the test as an outside
// client of the program's own dashboard, between the program's calls: a gRPC call waits for the
// answers of the calls sent before it, and the calls after it are sent once it is answered.
//
// From a seed, a sequence of calls is drawn and sent back to back to one program and one at a time,
// in the same order, to another. Background work (download sessions from a loopback server, syncs,
// ingestion with the stand-in embedding model, summaries), model choices and chats (the stand-in
// llama-server here; the real one in the llama-labelled run), `delete_all_data` and the exit come
// anywhere in a sequence. Every answer must be equal, and so must the final states (threads,
// settings, logins, installed extensions, document names, the dashboard's resources, the data
// folder's files with their digests), also after both programs start anew.
//
// An answer that is not the same from run to run by nature (new ids, times, ports, system facts)
// is compared through the normaliser of its row's maker, which says what it leaves out.
//
// The suite runs the kept seeds, then new ones for a bounded time; QEL_ORDER_PROPERTY_SECONDS sets
// that time (the bench's long run), QEL_ORDER_PROPERTY_SEEDS a comma-separated list of seeds to run
// instead.
#include <gtest/gtest.h>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard/json_forms.h"
#include "qel_dashboard/schema.h"
#include "src/bindings/command_table.h"
#include "src/commands/handlers.h"
#include "src/commands/set_model_command.h"
#include "src/extensions/commands/invoke.h"
#include "src/model_engine/engine.h"
#include "src/secrets_manager/secrets.h"
#include "src/tests/document_hub_fixture.h"
#include "testing/file_bytes.h"
#include "testing/headless_program.h"
#include "testing/model_fixtures.h"
#include "testing/nginx.h"

#ifndef QEL_ORDER_PROPERTY_REAL_LLAMA
#define QEL_ORDER_PROPERTY_REAL_LLAMA 0
#endif

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = qel::testing::HeadlessProgram::Json;
using commands::InjectedKind;
using commands::TypeKind;

constexpr std::string_view kExit = "plugin:process|exit";
// A drawn call of the dashboard's gRPC method table: "grpc:" and the method's name.
constexpr std::string_view kGrpc = "grpc:";

struct Call {
  std::string cmd;  // a command, kExit, or kGrpc + a method
  Json args;
  std::string row;  // the row it was drawn from: "name", "bridge:name" or "grpc:Name"
};

// Seeds run first in every suite run. A seed names its sequence only on programs in the state the
// seeds before it left, so a sequence that once ended otherwise than one at a time is kept as a
// case of its own (KeptCasesEndAsOneAtATime).
// 1029: a download session started by sync_downloadable_models outlives a delete_all_data sent
// after its answer (its file is whole in the data folder after the removal, or the removal fails
// with "No such file or directory" having removed part of the folder).
// 87112: a model file read after a delete_all_data sent before it is read as it was.
// 98660: a chat, then the bridge's document tools through mcp_invoke_tool: they append to the log,
// which their row did not name.
// 98906: a choice of a file that is no model, then other choices of the model: the first answered
// "cancelled" instead of its failure; a choice whose download is no .gguf loads the model's entry,
// whose files its row did not name.
// 470279: a removal of all data, then a listing of a folder named through a link it removed: the
// order took the folder the link led to.
// 337586: two uploads under one name: the stored artifacts' files were compared in the folder's
// order.
// 337759: agent instructions for a model whose load opens its files, which their row did not name.
// 704968: a choice, then one whose download is no .gguf (it registers nothing): the second ended
// the first one's load.
// 98980: generate_agent_instructions_command loading its model read the model's files, which its
// row cannot name (a stated exception now).
// 904127: a chat on a channel no event can be sent on waited for its model's load, which an unload
// sent after it ended: it answered the cancelled load instead of its own refusal.
// 610096, 635564: a feedback export compared with the time it was written at (its "exportedAt"),
// which differs between the programs once a second passes between their exports.
// 98627, 337818, 338076, 704907, 682455, 98550, 98702, 998259, 704759, 610165: a download
// or a sync, then a stop of its file or a later sync of the same session: the call met the
// transfer under way or not by how long the transfer lasted (a file already whole too), until such
// transfers were held for the calls that meet them (held_calls).
// 682618: a stop sent in one write behind a removal of all data, which runs before the removal or
// after it (its answer is not compared).
// 682641: a later sync of the same model past a download that waits for the session reuses it.
// 1004566: an upload, then the extension's download link of the file: the file command let go of
// its turn on the dashboard before it answered.
// 903487, 272865, 1004296, 1004516, 903190, 903817, 903385: a choice refused for its missing file
// ended the load of the model sent before it.
// With the real llama-server only (it refuses a file the stand-in loads); 98980 is not run there:
// its choice of a file the server refuses answered that a later call ended it, with no later call
// of that model, in one run of three alone and under load (not found yet).
// 610115, 610240, 610253, 635409, 635412: a choice of a file the server refuses once started,
// then a later choice or unload of the model that ends its load: back to back the first answered
// that it was ended, one at a time the server's refusal.
// 185799, 536250, 536406: a chat or agent instructions whose reply the random-weight model made
// until its context was full, past the wait for an answer (replies are bounded now).
#if QEL_ORDER_PROPERTY_REAL_LLAMA
constexpr unsigned kKeptSeeds[] = {1,      2,      3,      1029,   87112,  98660,  98906,  470279, 337586, 337759,
                                   704968, 610096, 635564, 610115, 610240, 610253, 635409, 635412, 98627,
                                   337818, 338076, 704907, 682455, 98550,  98702,  998259, 704759, 610165, 185799,
                                   536250, 536406};
#else
constexpr unsigned kKeptSeeds[] = {1,      2,      3,      1029,   87112,  98660,  98906,  470279, 337586, 337759,
                                   704968, 98980,  610096, 635564, 904127, 98627,  337818, 338076, 704907, 682455,
                                   98550,  98702,  998259, 704759, 610165, 682618, 682641, 1004566, 903487,
                                   272865, 1004296, 1004516, 903190, 903817, 903385};
#endif

// ---------------------------------------------------------------------------------------------
// The pool of things, in several spellings. Texts starting with '@' stand for what differs between
// the two programs and are put in place for each (`Program::symbols`): "@data" its data folder,
// "@files" the folder of files outside it, "@imports" the folder it imports model files from
// (another file system), "@pw" the local dashboard's stored password, "@token" a token of the
// local dashboard's account, "@ws", "@group" and "@user" the dashboard's workspace, group and
// user ids, "@dash" the dashboard's address; "@www" is the loopback file server of both.

// Folders named relative to the data folder.
const std::vector<std::string> kDataFolders = {"dla", "./dla", "dla/", "dla/.", "x/../dla", "dla//", "DLA", "lnk", "dlb",
                                               "model", "./model/", "model/."};
// Files in the data folder: download outputs, models, the feedback export, in several spellings.
const std::vector<std::string> kDataFiles = {"@data/dla/f1.bin",      "@data//dla/f2.bin",     "@data/dla/../dla/f1.bin",
                                             "@data/DLA/f1.bin",      "@data/lnk/f1.bin",      "@data/model/m0.gguf",
                                             "@data/./model/m1.gguf", "@data/exports/fb.json", "@data/exports//fb.json",
                                             "@data/missing.bin"};
// Files and folders outside the data folder.
const std::vector<std::string> kOutsideFiles = {"@files/table.csv", "@files/./table.csv", "@files/sub/../table.csv",
                                                "@files/TABLE.csv", "@files/link.csv",   "@files/notes.md",
                                                "@files//notes.md", "@files/tiny.gguf",  "@files/missing.csv"};
const std::vector<std::string> kDocuments = {"@files/table.csv", "@files/./table.csv", "@files/sub/../table.csv",
                                             "@files/link.csv", "@files/notes.md", "@data/dla/f1.bin"};
const std::vector<std::string> kExtensionSources = {"@files/ext-a", "@files/ext-b", "@files//ext-a/", "@files/ext2",
                                                    "@files/ext-link", "@files/missing"};
const std::vector<std::string> kThreadIds[] = {{"thread:p1", " p1", "p1"}, {"thread:p2", " p2", "p2"}};
const std::vector<std::string> kLoginUrls = {"https://a.example.test/", "https://A.example.test", "https://a.example.test:443/",
                                             "https://b.example.test/", "local-dashboard://default"};
const std::vector<std::string> kModelIds = {"tiny", "tiny", "other"};
const std::vector<std::string> kExtensionIds = {"ext", "ext", "ext2", "missing"};
const std::vector<std::string> kStorageKeys = {"k1", " k1", "k1 ", "k2"};
const std::vector<std::string> kDownloadIds = {"f1.bin", "m0.gguf", "unknown"};

// What a row's calls need of a sequence.
enum Needs : unsigned {
  kNothing = 0,
  // Work that goes on after the answer (transfers): not drawn in a sequence with an exit, which
  // stops it wherever it stands, as the end of the input does.
  kBackground = 1u << 0,
};

class Draw {
 public:
  explicit Draw(std::mt19937& rng) : rng_(rng) {}
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int in) { return below(in) == 0; }
  template <class T>
  const T& pick(const std::vector<T>& options) {
    return options[static_cast<size_t>(below(static_cast<int>(options.size())))];
  }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + below(static_cast<int>(options.size())));
  }
  std::string thread_id() { return pick(kThreadIds[below(2)]); }
  std::string number() { return std::to_string(below(100)); }
  std::string path() { return chance(2) ? pick(kDataFiles) : pick(kOutsideFiles); }
  std::string dashboard_id(const char* symbol) { return chance(5) ? "none" : symbol; }
  std::string token() { return chance(8) ? "not-a-token" : "@token"; }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937& rng_;
};

// A thread record of the program's shape with id `id`, titled `title`.
Json thread_record(const Json& shape, const std::string& id, const std::string& title) {
  Json t = shape;
  t["id"] = id;
  t["title"] = title;
  return t;
}

// ---------------------------------------------------------------------------------------------
// Normalisers: what an answer keeps when it is compared.

using Normaliser = Json (*)(const Json&);

bool is_generated_id_key(const std::string& key) {
  return key == "id" || key.ends_with("_id") || key.ends_with("Id") || key.ends_with("_ids") || key.ends_with("Ids") || key == "createdId";
}
bool is_time_key(const std::string& key) {
  std::string k;
  for (char c : key) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k.find("time") != std::string::npos || k.ends_with("_at") || key.ends_with("At") || k.ends_with("at_unix") ||
         k.find("expires") != std::string::npos || k == "date";
}
bool looks_like_token(const std::string& s) {
  return std::count(s.begin(), s.end(), '.') == 2 && s.size() > 40 && s.find(' ') == std::string::npos;
}
// The ids made by a run inside a text (the dashboard's 20 lower-case letters and digits, UUIDs), as
// "<id>": a stored file's path, a link.
std::string without_made_ids(std::string text) {
  static const std::regex kMade("\\b[0-9a-z]{20}\\b|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_replace(text, kMade, "<id>");
}
// An id the dashboard made: 20 lower-case letters and digits.
bool is_made_id(const std::string& s) {
  return s.size() == 20 && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c)); });
}
// The dashboard's answers: ids that are no symbol (made by this run, also as the keys of a map,
// which becomes the list of its values in order), times, tokens and signed links are left out;
// what they belong to and the rest stay.
Json dashboard_answer(const Json& j, const std::string& key) {
  if (j.is_object()) {
    Json out = Json::object();
    Json keyed_by_made_ids = Json::array();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (is_made_id(it.key())) {
        keyed_by_made_ids.push_back(dashboard_answer(it.value(), ""));
      } else {
        out[it.key()] = dashboard_answer(it.value(), it.key());
      }
    }
    if (!keyed_by_made_ids.empty()) {
      std::sort(keyed_by_made_ids.begin(), keyed_by_made_ids.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
      out["<by made id>"] = keyed_by_made_ids;
    }
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& v : j) out.push_back(dashboard_answer(v, key));
    // Entries listed by their time (feedback, newest first): entries of one time come in the
    // store's order, which is no order of theirs, and are compared sorted.
    const bool timed = !j.empty() && std::all_of(j.begin(), j.end(), [](const Json& v) {
      return v.is_object() && v.contains("timestamp") && v["timestamp"].is_number();
    });
    if (timed) {
      for (size_t from = 0, to; from < out.size(); from = to) {
        for (to = from + 1; to < out.size() && j[to]["timestamp"] == j[from]["timestamp"]; ++to) {
        }
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.begin() + static_cast<std::ptrdiff_t>(to),
                  [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
      }
    }
    return out;
  }
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    // A token made within the second of another is that one ("@token").
    if (looks_like_token(s) || s == "@token") return "<token>";
    if (s.find("://") != std::string::npos && s.find('?') != std::string::npos) return "<signed link>";
    if (is_made_id(s)) return "<id>";
    if (without_made_ids(s) != s) return without_made_ids(s);
    if (is_generated_id_key(key) && !s.starts_with("@") && !s.empty() && s != "none") return "<id>";
    if (is_time_key(key)) return "<time>";
  }
  if (j.is_number() && is_time_key(key)) return "<time>";
  return j;
}
Json dashboard_answer(const Json& j) { return dashboard_answer(j, ""); }
// A file read as base64: a JSON document (a feedback export) as the final state compares the file,
// without the times and ids its writing made; other bytes as read.
Json json_file_content(const Json& j) {
  if (!j.is_string()) return j;
  auto bytes = encoding::base64_decode(j.get<std::string>());
  if (!bytes.ok()) return j;
  const Json parsed = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_structured()) return j;
  return Json{{"JSON file", dashboard_answer(parsed)}};
}
// Only the kind of answer: a value or a refusal (its text may name times or sizes).
Json kind_only(const Json& j) { return j.is_object() && j.contains("rejected") ? Json("rejected") : Json("answered"); }
// The keys of the answer (the values are facts of the moment: memory, times).
Json keys_only(const Json& j) {
  if (!j.is_object()) return kind_only(j);
  Json keys = Json::array();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}
// A new thread's record: its id and its times are made by the call.
Json new_record(const Json& j) {
  if (!j.is_object() || j.contains("rejected")) return j;
  Json out = j;
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (it.key() == "id" || it.key() == "threadId" || it.key() == "subthreadId" || is_time_key(it.key())) {
      it.value() = "<made>";
    } else if (it.value().is_object()) {
      it.value() = new_record(it.value());
    }
  }
  return out;
}
// A listing of downloads or the log: its entries carry times and transfer progress.
Json array_or_text(const Json& j) { return j.is_array() || j.is_string() ? Json("listed") : j; }
// A server that could not start is told by its log (times, the port): its first words stay.
Json server_start_failure(const Json& j) {
  if (j.is_object() && j.contains("rejected") && j["rejected"].is_object() && j["rejected"].contains("message") &&
      j["rejected"]["message"].is_string()) {
    const std::string message = j["rejected"]["message"];
    if (message.starts_with("server launch failed")) {
      Json out = j;
      out["rejected"]["message"] = message.substr(0, message.find(':'));
      return out;
    }
  }
  return j;
}
// A load ended early by a later choice or unload of its model, or by the exit: the later call's
// effect, which one at a time comes after the load's own end (load_ended_later says where the
// comparison allows it).
constexpr std::string_view kEndedByALaterCall = "ended by a later call";
Json model_load(const Json& j) {
  if (j.dump().find("was cancelled before it finished") != std::string::npos) return kEndedByALaterCall;
  return server_start_failure(j);
}
// The base address of the extension server (a port of the program's).
Json address_kind(const Json& j) {
  return j.is_string() && j.get<std::string>().starts_with("http://127.0.0.1:") ? Json("http://127.0.0.1:<port>") : j;
}
// Whether the load that a model choice `calls[i]` starts (or follows) is ended by a later call of
// the sequence, as the program ends loads: a later choice of the same model that registers a
// backend (set_model_command::ends_load), also one the frame refuses, or its unload, with no read of the model
// that waits for the loads before it sent between them; or the exit.
bool load_ended_later(const std::vector<Call>& calls, size_t i) {
  const Call& choice = calls[i];
  if (choice.row != "set_model_command" || choice.args.value("autoload", Json()) == Json(false)) return false;
  const Json model = choice.args.value("modelId", Json());
  for (size_t j = i + 1; j < calls.size(); ++j) {
    const Call& c = calls[j];
    if (c.cmd == kExit) return true;
    if (c.row.find(':') != std::string::npos || c.args.value("modelId", Json()) != model) continue;
    if (c.row == "unload_model_command") return true;
    if (c.row == "set_model_command") {
      // A reference the frame cannot read refuses the call, which still ends the loads under way.
      auto ref = codec::from_value<qel_objects::model::ModelDownloadEntry>(c.args.value("modelRef", Json()));
      if (!ref.ok() || commands::set_model_command::ends_load(*ref)) return true;
      continue;
    }
    const commands::Command* row = type_bindings::find_command(c.row);
    if (row && row->entry->order.on_wait == &commands::hold_model_loads) return false;
  }
  return false;
}
// Whether `got`, back to back, is call i's failure to load its model as a call that followed a
// load of the model sent before it answers it: "Model {id} failed to load: " and the short form the
// engine records (summarize_backend_error) of the failure the load that ran answered with, one at a
// time, in its own run.
bool followed_the_failed_load(const std::vector<Call>& calls, size_t i, const Json& got, const Json& expected) {
  const Json model = calls[i].args.value("modelId", Json());
  auto rejected = [](const Json& j) { return j.is_object() && j.contains("rejected") && j["rejected"].is_object() ? j["rejected"] : Json(); };
  const Json g = rejected(got), e = rejected(expected);
  if (!model.is_string() || !g.contains("message") || !e.contains("message") || g.value("error", Json()) != e.value("error", Json()) ||
      !g["message"].is_string() || !e["message"].is_string()) {
    return false;
  }
  const bool loaded_before = std::any_of(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(i), [&](const Call& c) {
    return c.row.find(':') == std::string::npos && c.args.value("modelId", Json()) == model;
  });
  return loaded_before && g["message"] == "Model " + model.get<std::string>() + " failed to load: " +
                                               qel::model_engine::summarize_backend_error(Error(e["message"].get<std::string>()));
}
// Whether call i is a control (a stop, pause, cancel or unload) sent in one write behind a removal
// of all data, with no gRPC call or exit between. A control takes no turn on the data as a whole
// (so that a removal waiting for work the control ends does not hold it): back to back it runs
// once the calls before it on its own things are answered, before the removal or after it as the
// removal's own wait goes, while one at a time it comes after the removal's answer. Its answer is
// then the work's as it stood at one of the two moments, and is not compared; what it did still
// shows in the final state.
bool control_behind_removal(const std::vector<Call>& calls, size_t i) {
  if (calls[i].row.find(':') != std::string::npos) return false;  // a bridge row, a gRPC method, the exit
  const commands::Command* row = type_bindings::find_command(calls[i].row);
  if (!row || !row->entry->order.control) return false;
  for (size_t j = i; j-- > 0;) {
    if (calls[j].cmd.starts_with(kGrpc) || calls[j].cmd == kExit) return false;
    if (calls[j].cmd == "delete_all_data") return true;
  }
  return false;
}
// Whether call i's answers agree. A control behind a removal is not compared (above). A call that
// followed a load of its model back to back answers that load's failure in its own words. A load that a later call ends back to back answers that it was
// ended; one at a time the same load ran to its own end first: loaded, or refused by the server
// once it had started (what the program cannot know before it starts one). A failure the program
// finds before any server starts is the same both ways.
bool answers_agree(const std::vector<Call>& calls, size_t i, const Json& got, const Json& expected) {
  if (got == expected || control_behind_removal(calls, i)) return true;
  if (followed_the_failed_load(calls, i, got, expected)) return true;
  if (got != Json(kEndedByALaterCall) || !load_ended_later(calls, i)) return false;
  const Json refused = {{"rejected", {{"error", "cant_load_llm"}, {"from", "set_model_command"}, {"message", "server launch failed"}}}};
  return expected == Json{{"status", "done"}} || expected == refused;
}

// A chat or agent reply with the real llama-server: its text is the model's, only its end is
// compared (and of a server that could not start for it, the first words).
Json reply_end(const Json& j) {
  if (!QEL_ORDER_PROPERTY_REAL_LLAMA) return j;
  return j.is_object() && j.contains("rejected") ? server_start_failure(j) : Json("answered");
}

// ---------------------------------------------------------------------------------------------
// The makers

struct Maker {
  std::function<Json(Draw&, const Json& thread_shape)> args;
  Normaliser normalise = nullptr;
  unsigned needs = kNothing;
};

// Whether a row's calls reach the dashboard: its rows take the client holder.
bool is_dashboard_row(const commands::Command& c) {
  return std::any_of(c.params.begin(), c.params.end(), [](const auto& p) { return p.injected == InjectedKind::ClientHolder; });
}

Json model_entry(Draw& d, const std::string& www) {
  switch (d.below(3)) {
    case 0:
      return {{"localFile", {{"path", d.pick(std::vector<std::string>{"@files/tiny.gguf", "@files//tiny.gguf",
                                                                          "@data/model/m0.gguf", "@data/lnk/f1.bin"})}}}};
    case 1:
      return {{"normalHttp", {{"url", www + "/f1.bin"}, {"outputFile", d.pick({"m0.gguf", "f1.bin"})}, {"autoDownload", d.chance(2)}}}};
    default:
      return {{"dashboardArtifact", {{"artifactId", d.dashboard_id("@ws")}, {"outputFile", "m1.gguf"}, {"autoDownload", false}}}};
  }
}

// The value of a parameter by its name (and, for the dashboard's rows, as the dashboard names
// it); nullopt for a name the pool does not know.
std::optional<Json> param_value(const commands::Command& row, const commands::Parameter& p, Draw& d, const Json& shape,
                                const std::string& www) {
  const std::string_view n = p.name;
  const bool dashboard = is_dashboard_row(row);
  auto optional = [&](Json v) { return p.nullable && d.chance(3) ? Json() : v; };
  if (n == "token" || n == "_token" || n == "dashboard_token") return optional(d.token());
  if (n == "workspace_id") return optional(d.chance(6) ? Json("none") : Json("@ws"));
  if (n == "group_id" || n == "new_parent_id" || n == "parent_id" || n == "folder_id") return optional(d.dashboard_id("@group"));
  if (n == "user_id") return d.dashboard_id("@user");
  if (n == "group_ids") return optional(Json::array({"@group"}));
  if (n == "role_id" || n == "agent_id" || (n == "tool_id" && dashboard) || n == "server_id" || n == "endpoint_id" ||
      n == "artifact_id" || n == "invite_id" || n == "file_id" || n == "feedback_id" || n == "dashboard_extension_id" ||
      (n == "model_id" && dashboard)) {
    return Json(d.pick({"none", "@ws", "@group", "@user"}));
  }
  if (n == "tool_id") return d.pick({"calculator", "web_search", "read_document"});
  if (n == "model_id") return d.pick(kModelIds);
  if (n == "name" || n == "new_name" || n == "description" || n == "instructions" || n == "location" || n == "tool_type" ||
      n == "event_tag" || n == "username" || n == "_username" || (n == "filename" && dashboard)) {
    return optional(Json(d.pick({"n1", "n2", "user", " n1"})));
  }
  if (n == "password" || n == "current_password" || n == "new_password") return d.chance(4) ? Json("wrong") : Json("@pw");
  if (n == "email") return d.pick({"user@example.test", "ann@example.test"});
  if (n == "safety_level") return d.pick({"safe", "unsafe", "bad"});
  if (n == "creativity") return d.below(3);
  if (n == "permissions") {
    if (p.type.kind == TypeKind::U32) return d.below(8);
    return Json::array({d.pick({"read", "write", "manage_workspace"})});
  }
  if (n == "tools") return Json::array({d.pick({"calculator", "web_search"})});
  if (n == "address") return www + d.pick({"/v1", ""});
  if (n == "api_key") return optional(Json("key"));
  if (n == "config_json") return d.pick({"{}", "{\"a\":1}", "not json"});
  // The real server's random-weight model answers gibberish until max_tokens, or until its 32,768
  // tokens of context are full, which outlasts the wait for an answer: its replies are bounded.
  if (n == "extra_options" && QEL_ORDER_PROPERTY_REAL_LLAMA) {
    (void)optional(Json());
    return Json{{"max_tokens", 32}};
  }
  if (n == "extra_config" || n == "extra_options" || n == "extra_settings" || n == "metadata" || n == "args") {
    return optional(Json::object());
  }
  if (n == "recursive") return optional(Json(d.chance(2)));
  if (n == "path_prefix") return optional(Json(d.pick({"/", "/docs", "docs/../docs"})));
  if (n == "visibility") return optional(Json(d.pick({"private", "public"})));
  if (n == "allow_local_message_retention_on_removal" || n == "enabled" || n == "force" || n == "autoload" ||
      n == "is_auto_downloading" || n == "delete_file" || n == "move_to_models_folder") {
    return optional(Json(d.chance(2)));
  }
  // An import takes a model file from another file system (or one of the data folder's).
  if (row.name() == "prepare_local_gguf_model" && n == "file_path") {
    return d.chance(4) ? Json(d.pick(kDataFiles)) : Json("@imports/m" + std::to_string(d.below(4)) + ".gguf");
  }
  if (n == "file_path" || n == "model_path" || n == "output_path" || n == "path") {
    if (n == "output_path") return d.pick({"@data/exports/fb.json", "@data/exports//fb.json", "@data/dla/f1.bin", "@files/out.json"});
    if (n == "path") return d.pick(kExtensionSources);
    return d.path();
  }
  if (n == "source_path") return d.pick(kExtensionSources);
  if (n == "doc_path") return d.pick(kDocuments);
  // The reserved address only where the program resolves it (jwt_check would ask the system's
  // resolver for the host "default"); the others on loopback.
  if (n == "dashboard_url") {
    if (row.name() == "init_client") return d.pick({"local-dashboard://default", "local-dashboard://default", "@dash", "http://127.0.0.1:1"});
    return d.pick({"@dash", "@dash", "http://127.0.0.1:1"});
  }
  if (n == "url") {
    if (p.type.kind == TypeKind::Str) return d.pick({"https://a.example.test/x", "asset://localhost/x", "not a url"});
    return d.pick(kLoginUrls);
  }
  if (n == "package_url") return www + d.pick({"/ext.json", "/missing.json", "/f1.bin"});
  if (n == "thread_id" || n == "parent_thread_id") return optional(Json(d.thread_id()));
  if (n == "workspace_id") return optional(Json());
  if (n == "message_index") return d.below(3);
  if (n == "max_chunk_size") return 60;
  if (n == "mode") return optional(Json(d.pick({"text_only", "hybrid"})));
  if (n == "search_query") return optional(Json(d.pick({"t1", "p"})));
  if (n == "extension_context") return optional(Json::object());
  if (n == "download_id") return d.pick(kDownloadIds);
  if (n == "filename") return d.pick({"f1.bin", "m0.gguf", "unknown.bin"});
  if (n == "extension_id") return d.pick(kExtensionIds);
  if (n == "function_name") return d.pick({"run", "missing"});
  if (n == "command") return d.pick({"storage_get", "get_settings"});
  if (n == "message") return "entry " + d.number();
  if (n == "text") return d.pick({"The train leaves at nine.", "Der Zug fährt um neun.", ""});
  if (n == "prompt" || n == "system_prompt") return d.pick({"Hi", "Go on"});
  if (n == "stream_event_channel") return optional(Json(d.pick({"c1", "has blank"})));
  if (n == "repo") return d.pick({"owner/repo", "bad", "owner/repo/../x"});
  if (n == "budget_gb") return d.pick(std::vector<double>{0.5, 8.0});
  if (n == "context_limit") return optional(Json(d.pick(std::vector<int>{2048, 32768})));
  if (n == "json") return Json{{d.pick({"a", "b"}), d.below(10)}, {"last", d.number()}};
  if (n == "thread") return thread_record(shape, d.thread_id(), "t" + d.number());
  if (n == "login") return Json{{"username", "u"}, {"password", d.number()}};
  if (n == "login_obj") return Json{{"username", d.pick({"user", "ann"})}, {"password", d.chance(4) ? "wrong" : "@pw"}};
  if (n == "register_obj") {
    return Json{{"username", d.pick({"ann", "bob"})}, {"password", "first-pw"}, {"fullName", "A"}, {"email", "ann@example.test"}};
  }
  if (n == "invite_obj") {
    return Json{{"username", d.pick({"ann", "bob"})}, {"email", nullptr}, {"workspaceId", "@ws"}, {"groupId", nullptr}};
  }
  if (n == "entry") {
    return Json{{"rating", d.below(3) - 1},
                {"answerOk", "yes"},
                {"timestamp", 1700000000},
                {"thread", Json::array({{{"role", "user"}, {"message", "hi"}}})},
                {"workspaceId", "@ws"}};
  }
  if (n == "download_entry" || n == "model_ref") return model_entry(d, www);
  if (n == "models") {
    if (p.type.args.at(0).record == "ModelLibraryStateInput") return Json::array({{{"id", "m"}, {"downloadEntry", model_entry(d, www)}}});
    return Json::array({{{"normalHttp", {{"url", www + "/" + d.pick({"f1.bin", "f2.bin"})},
                                         {"outputFile", d.pick({"m0.gguf", "m1.gguf"})},
                                         {"autoDownload", true}}}}});
  }
  if (n == "descriptor") {
    return optional(Json{{"kind", "model"}, {"displayName", "m0"}, {"filename", "m0.gguf"}, {"modelId", "m0"},
                         {"source", "modelSelection"}});
  }
  if (n == "model_type") return Json::array({"chatLlm"});
  if (n == "url_and_output_names") {
    const std::string file = d.pick({"f1.bin", "f2.bin"});
    return Json::array({Json::array({www + "/" + file, d.chance(4) ? "m0.gguf" : file})});
  }
  if (n == "persist_folder") return d.pick(kDataFolders);
  if (n == "request") {
    Json r = {{"documentPath", d.pick(kDocuments)}};
    if (d.chance(2)) r["pageNumbers"] = Json::array({1});
    return r;
  }
  if (n == "with_documents") return optional(Json{{"maxChunks", 2}, {"taggedFiles", Json::array({"table.csv"})}});
  if (n == "extension") {
    if (p.type.record == "DashboardExtensionInstallRequest") {
      return Json{{"dashboardExtensionId", d.dashboard_id("@ws")}, {"extensionId", d.pick({"ext3", "ext"})}, {"name", "E"},
                  {"version", "1.0.0"}, {"packageUrl", www + "/ext.json"}, {"payloadUrl", www + "/missing.tar"},
                  {"payloadSha256", std::string(64, '0')}};
    }
    return Json{{"name", "E"},         {"extensionId", "ext3"},       {"version", "1.0.0"},
                {"author", "a"},       {"description", "d"},          {"packageUrl", www + "/ext.json"},
                {"payloadUrl", www + "/missing.tar"}, {"payloadSha256", std::string(64, '0')}, {"manifestJson", "{}"},
                {"autoInstall", d.chance(2)}};
  }
  if (n == "payload") {
    Json payload = {{"workspaceId", "@ws"}, {"provider", d.pick({"local", "s3"})}, {"name", "e1"}, {"endpoint", www},
                    {"region", "r"}, {"bucket", "b"}, {"publicBaseUrl", www}, {"pathStyle", true}, {"keyPrefix", "p/"},
                    {"accessKeyId", nullptr}, {"secretAccessKey", nullptr}, {"setActive", d.chance(2)}};
    if (p.type.record == "UpdateArtifactEndpointPayload") {
      payload["endpointId"] = d.dashboard_id("@ws");
      payload["clearAccessKeyId"] = d.chance(2);
      payload["clearSecretAccessKey"] = d.chance(2);
      payload.erase("setActive");
    }
    return payload;
  }
  return std::nullopt;
}

class OrderPropertyProgram;

// One program on its own folders, with the values its symbols stand for.
struct Program {
  fs::path root;
  std::unique_ptr<qel::testing::HeadlessProgram> process;
  std::map<std::string, std::string> symbols;
  std::optional<qel_dashboard::DashboardClient> dashboard;
  bool ended = false;  // the exit was sent
  std::string log_before;  // the log of the run before the last start
  fs::path data() const { return root / "data"; }
  fs::path files() const { return root / "files"; }
};

class OrderPropertyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qel-order-property-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "www");
    for (unsigned f = 0; f < std::size(kServedFiles); ++f) {
      std::ofstream(root_ / "www" / kServedFiles[f], std::ios::binary) << qel::testing::pattern(96 << 10, f + 1);
    }
    std::ofstream(root_ / "www" / "ext.json") << Json{{"id", "ext3"}, {"name", "E"}, {"version", "1.0.0"}}.dump();
    std::ofstream(root_ / "www" / "page.html") << "<html><body><p>The night train leaves at nine.</p></body></html>";
    // nginx lets a second's worth of the rate go out at once: at 64k a file of 96 KiB takes half a
    // second. A transfer that a later call must meet while it runs is held instead (held_calls).
    auto nginx = qel::testing::Nginx::start(root_ / "www", root_ / "nginx", {.server_directives = "limit_rate 64k;"});
    ASSERT_TRUE(nginx.ok()) << nginx.error().message;
    nginx_ = std::move(nginx).value();
    hub_ = testing::start_document_hub(root_);
    ASSERT_NE(hub_, nullptr);
    // Of one length, so that a file naming its program's folder has one size in both.
    one_.root = root_ / "one-at-a-time";
    all_.root = root_ / "back-to-back-";
    // Imports come from another file system where there is one (a move there is a copy and a
    // removal).
    imports_ = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / ("qel-order-imports-" + std::to_string(getpid()))
                                            : root_ / "imports";
    fs::remove_all(imports_);
    if (QEL_ORDER_PROPERTY_REAL_LLAMA) {
      auto built = qel::testing::find_built_llama_server();
      ASSERT_TRUE(built.ok()) << built.error().message;
      built_ = *built;
    }
    for (Program* p : {&one_, &all_}) {
      prepare_files(*p);
      if (HasFatalFailure()) return;
    }
  }
  void TearDown() override {
    one_.process.reset();
    all_.process.reset();
    nginx_.reset();
    hub_.reset();
    std::error_code ec;
    fs::remove_all(imports_, ec);
    fs::remove_all(root_, ec);
  }

  // The files outside the data folder that the pool names, and the stand-in llama-server.
  void prepare_files(Program& p) {
    const fs::path f = p.files();
    fs::create_directories(f / "sub");
    std::ofstream(f / "table.csv") << "city,country,river\nVienna,Austria,Danube\nParis,France,Seine\nPrague,Czechia,Vltava\n";
    std::ofstream(f / "TABLE.csv") << "city,river\nLondon,Thames\n";
    std::ofstream(f / "notes.md") << "# Notes\n\nThe night train leaves at nine.\n";
    fs::create_symlink(f / "table.csv", f / "link.csv");
    for (const auto& [id, tag] : std::vector<std::pair<std::string, std::string>>{{"ext", "a"}, {"ext", "b"}, {"ext2", "c"}}) {
      const fs::path dir = f / (id == "ext" ? "ext-" + tag : id);
      fs::create_directories(dir);
      std::ofstream(dir / "extension.json")
          << Json{{"id", id},
                  {"name", id},
                  {"version", "1.0.0"},
                  {"entry", "index.html"},
                  {"permissions",
                   {"storage", "get_settings", "set_settings", "open_file_dialog", "get_thread_list", "list_extension_threads",
                    "delete_extension_threads", "get_full_thread_object", "new_thread", "create_extension_thread",
                    "set_extension_thread_attachment", "update_thread", "list_extensions", "filesystem_read",
                    "filesystem_write", "filesystem_delete", "upsert_document_snapshot", "delete_document_snapshot",
                    "send_email", "get_extension_info", "get_model_unload_time"}}}
                 .dump();
      std::ofstream(dir / "index.html") << "<p>" << tag << "</p>";
    }
    fs::create_symlink(f / "ext-a", f / "ext-link");
    if (QEL_ORDER_PROPERTY_REAL_LLAMA) {
      ASSERT_TRUE(qel::testing::write_tiny_llama_gguf(f / "tiny.gguf", built_).ok());
    } else {
      ASSERT_TRUE(qel::testing::write_gguf(f / "tiny.gguf").ok());
      ASSERT_TRUE(qel::testing::prepare_llama_install(p.root / "llama", p.root / "config", FAKE_LLAMA_SERVER_PATH).ok());
      std::ofstream(p.root / "script.json") << Json{{"replies", Json::array({{{"content", "Fine."}}})}}.dump();
    }
  }

  void start(Program& p) {
    fs::create_directories(p.root);
    Json dialog_answers = Json::array();
    // Every dialog picks the same file: the dialogs take no turn, so two of one sequence may be
    // shown in either order.
    for (int i = 0; i < 400; ++i) dialog_answers.push_back((p.files() / "table.csv").string());
    std::map<std::string, std::optional<std::string>> env = {
        {"QEL_APP_DATA_DIR", p.data().string()},
        {"XDG_CONFIG_HOME", (p.root / "config").string()},
        {"XDG_DATA_HOME", (p.root / "xdg-data").string()},
        {"QEL_RIG_PORT", std::nullopt},  // the program reserves its server's port
        {"LLAMA_ARG_THREADS", "1"},
        {"QEL_MODEL_HUB_URL", hub_->base_url()},
        {"QEL_OCR_MODEL_OWNER", testing::kOcrOwner},
        {"QEL_WEB_SEARCH_HTML_ORIGIN", nginx_->base_url()},
        {"QEL_WEB_SEARCH_ANSWER_ORIGIN", nginx_->base_url()},
        {"QEL_HEADLESS_DIALOG_ANSWERS", dialog_answers.dump()},
        {"QEL_LOG", "info,ponterra_lib::local_dashboard_server=debug"},
        {"NO_COLOR", "1"}};
    if (QEL_ORDER_PROPERTY_REAL_LLAMA) {
      env["LLAMA_CPP_INSTALL_DIR"] = std::nullopt;
    } else {
      env["LLAMA_CPP_INSTALL_DIR"] = (p.root / "llama").string();
      env["FAKE_LLAMA_SCRIPT"] = (p.root / "script.json").string();
      env["FAKE_LLAMA_REQUESTS"] = std::nullopt;
      env["FAKE_LLAMA_RECORD"] = std::nullopt;
    }
    std::string error;
    p.process = qel::testing::HeadlessProgram::start(QEL_HEADLESS_PATH, env, p.root / "stderr.log", &error);
    ASSERT_NE(p.process, nullptr) << error;
    p.ended = false;
    p.dashboard.reset();
    // The start-up's seeding holds the calls; the thread record's shape comes from the program.
    const Json made = value_of(p.process->call("new_thread", Json::object(), 120s));
    ASSERT_TRUE(made.contains("id")) << made << log(p);
    if (thread_shape_.is_null()) thread_shape_ = made;
    ASSERT_TRUE(value_of(p.process->call("delete_thread", {{"threadId", made["id"]}}, 120s)).is_null());
    const std::string text = p.process->log_text();
    const std::string marker = "starting local dashboard server at ";
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 4000);
    const std::string address = text.substr(at + marker.size(), text.find_first_of(" \n", at + marker.size()) - at - marker.size());
    auto client = qel_dashboard::DashboardClient::connect(address);
    ASSERT_TRUE(client.ok()) << address;
    p.dashboard = std::move(*client);
    p.symbols["@dash"] = address;
  }
  void finish(Program& p) {
    if (!p.process) return;
    if (!p.ended) {
      EXPECT_EQ(p.process->finish(60s), std::optional<int>(0)) << log(p);
    } else {
      p.process->finish(60s);
    }
    p.log_before = p.process->log_text();
    p.process.reset();
  }
  // The end of the program's log (and of its run before the last start, when that one logged an
  // error), then of its standard error.
  static std::string log(const Program& p) {
    auto tail = [](const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; };
    std::ifstream in(p.root / "stderr.log");
    std::string text(std::istreambuf_iterator<char>(in), {});
    std::string out;
    if (p.log_before.find("ERROR") != std::string::npos) out = "(before the last start)\n" + tail(p.log_before) + "\n(since)\n";
    if (p.process) out += tail(p.process->log_text());
    return out + tail(text);
  }
  static Json value_of(const Json& line) {
    if (line.is_null()) return line;
    return line.value("ok", false) ? line["value"] : Json{{"rejected", line["error"]}};
  }
  Json ask(Program& p, const std::string& cmd, const Json& args = Json::object()) {
    return value_of(p.process->call(cmd, args_for(p, args), 120s));
  }

  // What both programs need before a sequence, made one call at a time on each: the import files,
  // the link in the data folder, the extension "ext" installed, and the dashboard's account signed
  // in (the symbols of its password, token and ids). An account that no longer signs in (a drawn
  // password change, a deleted user, an overwritten login) is set up afresh with delete_all_data
  // on both.
  void prepare(Program& p) {
    fs::create_directories(imports_of(p));
    for (int m = 0; m < 4; ++m) {
      const fs::path file = imports_of(p) / ("m" + std::to_string(m) + ".gguf");
      if (!fs::exists(file)) {
        ASSERT_TRUE(qel::testing::write_gguf(file).ok());
      }
    }
    std::error_code ec;
    if (!fs::is_symlink(p.data() / "lnk", ec)) fs::create_symlink(p.data() / "dla", p.data() / "lnk", ec);
    // The data folder's files that the pool names, written where a purge, a move or the removal
    // of all data took them: a sequence starts with things to read, move and purge.
    for (const auto& [name, seed] : std::vector<std::pair<std::string, unsigned>>{{"dla/f1.bin", 1}, {"dla/f2.bin", 2}}) {
      if (!fs::exists(p.data() / name)) qel::testing::write_file(p.data() / name, qel::testing::pattern(96 << 10, seed));
    }
    if (!fs::exists(p.data() / "model" / "m0.gguf")) {
      fs::create_directories(p.data() / "model", ec);
      ASSERT_TRUE(qel::testing::write_gguf(p.data() / "model" / "m0.gguf").ok());
    }
    p.symbols["@data"] = p.data().string();
    p.symbols["@files"] = p.files().string();
    p.symbols["@imports"] = imports_of(p).string();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (sign_in(p)) break;
      ASSERT_EQ(attempt, 0) << "the local dashboard's account does not sign in after delete_all_data\n" << log(p);
      ASSERT_EQ(ask(p, "delete_all_data"), (Json{{"status", "success"}})) << log(p);
    }
    const Json listed = ask(p, "list_extensions");
    bool installed = false;
    for (const Json& e : listed) installed = installed || (e.is_object() && e.value("id", "") == "ext");
    if (!installed) {
      const Json made = ask(p, "install_developer_extension_from_path", {{"sourcePath", "@files/ext-a"}});
      ASSERT_TRUE(made.contains("id")) << made << log(p);
    }
  }
  bool sign_in(Program& p) {
    const Json password = ask(p, "get_password", {{"url", "local-dashboard://default"}});
    if (!password.is_string()) return false;
    p.symbols["@pw"] = password.get<std::string>();
    if (ask(p, "init_client", {{"dashboardUrl", "local-dashboard://default"}}) != Json{{"success", "all"}}) return false;
    const Json token = ask(p, "login", {{"loginObj", {{"username", "user"}, {"password", "@pw"}}}});
    if (!token.is_string()) return false;
    p.symbols["@token"] = token.get<std::string>();
    const Json info = ask(p, "get_user_info", {{"token", "@token"}});
    Json resources = grpc(p, "GetAvailableResources", Json::object());
    // A workspace deleted by a drawn call is made again, so that the next sequence has one.
    if (resources.is_object() && (!resources.contains("workspaces") || resources["workspaces"].empty())) {
      ask(p, "create_workspace", {{"token", "@token"}, {"name", "Workspace"}});
      resources = grpc(p, "GetAvailableResources", Json::object());
    }
    if (!info.is_object() || !resources.is_object()) return false;
    // The first workspace and its first group, and the user.
    std::string ws, group, user = info.value("id", "");
    std::function<void(const Json&)> walk = [&](const Json& j) {
      if (j.is_object()) {
        if (ws.empty() && j.contains("groups") && j.contains("id") && j["id"].is_string()) ws = j["id"];
        if (group.empty() && j.contains("groupId") && j["groupId"].is_string()) group = j["groupId"];
        if (group.empty() && j.contains("groups") && j["groups"].is_array() && !j["groups"].empty() && j["groups"][0].is_object() &&
            j["groups"][0].contains("id")) {
          group = j["groups"][0]["id"];
        }
        if (user.empty() && j.contains("userId") && j["userId"].is_string()) user = j["userId"];
      }
      if (j.is_structured()) {
        for (const Json& v : j) walk(v);
      }
    };
    walk(resources);
    p.symbols["@ws"] = ws.empty() ? "no-workspace" : ws;
    p.symbols["@group"] = group.empty() ? "no-group" : group;
    p.symbols["@user"] = user.empty() ? "no-user" : user;
    return true;
  }

  // ---- gRPC methods of the program's dashboard

  // The reply of one method to the program's dashboard, as {"status", "message"} for a refusal;
  // the request is the message's JSON form with the symbols put in place, sent with "@token".
  Json grpc(Program& p, const std::string& method_name, const Json& request) {
    const qel_dashboard::MethodInfo* method = qel_dashboard::find_method(method_name);
    if (!method || !p.dashboard) return "no dashboard";
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->request);
    std::unique_ptr<google::protobuf::Message> message(prototype->New());
    const std::string text = args_for(p, request).dump();
    if (!google::protobuf::util::JsonStringToMessage(text, message.get()).ok()) return "request does not read: " + text;
    std::unique_ptr<google::protobuf::Message> reply(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->reply)->New());
    qel_dashboard::Metadata metadata;
    if (auto token = p.symbols.find("@token"); token != p.symbols.end()) {
      (void)qel_dashboard::authorize_request(metadata, token->second);
    }
    auto done = p.dashboard->with_call_timeout(60s).call(*method, *message, metadata, reply.get());
    if (!done.ok()) return Json{{"status", done.error().code}, {"message", done.error().message}};
    return Json::parse(qel_dashboard::to_json_value(*reply).dump());
  }

  // A request of a method's request message: every field drawn by its name from the pool.
  Json grpc_request(const google::protobuf::Descriptor* d, Draw& draw, int depth) {
    using google::protobuf::FieldDescriptor;
    Json out = Json::object();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if ((f->has_presence() || f->is_repeated()) && draw.chance(4)) continue;
      auto one = [&]() -> Json {
        const std::string name(f->name());
        switch (f->cpp_type()) {
          case FieldDescriptor::CPPTYPE_STRING: {
            if (f->type() == FieldDescriptor::TYPE_BYTES) return "eA==";
            if (name == "workspace_id" || name == "workspaceId") return draw.dashboard_id("@ws");
            if (name == "group_id" || name == "parent_id" || name == "folder_id" || name == "new_parent_id") {
              return draw.dashboard_id("@group");
            }
            if (name == "user_id" || name == "owner_user_id" || name == "subject_id") return draw.dashboard_id("@user");
            if (name == "id" || name.ends_with("_id")) return draw.pick({"none", "@ws", "@group", "@user"});
            if (name == "username") return draw.pick({"user", "ann"});
            if (name.find("password") != std::string::npos) return draw.chance(4) ? "wrong" : "@pw";
            if (name == "email" || name == "to" || name == "cc") return "ann@example.test";
            if (name == "token") return "@token";
            if (name.find("url") != std::string::npos || name == "endpoint" || name == "address") return nginx_->base_url();
            if (name == "path" || name == "path_prefix" || name == "file_path") return draw.pick({"/", "/docs", "/docs/../docs"});
            if (name == "provider") return draw.pick({"local", "s3"});
            if (name == "safetyLevel") return draw.pick({"safe", "unsafe"});
            if (name == "extraSettingsJSON" || name == "config_json" || name == "manifest_json" || name == "feedback_content") {
              return draw.pick({"{}", "not json"});
            }
            if (name == "access") return draw.pick({"read", "write"});
            if (name == "subject_type" || name == "resource_type" || name == "kind") return draw.pick({"user", "group", "extension"});
            if (name == "permissions") return draw.pick({"read", "write", "manage_workspace"});
            return draw.pick({"n1", "n2", " n1"});
          }
          case FieldDescriptor::CPPTYPE_BOOL:
            return draw.chance(2);
          case FieldDescriptor::CPPTYPE_ENUM:
            return std::string(f->enum_type()->value(draw.below(f->enum_type()->value_count()))->name());
          case FieldDescriptor::CPPTYPE_MESSAGE:
            return depth < 2 ? grpc_request(f->message_type(), draw, depth + 1) : Json::object();
          case FieldDescriptor::CPPTYPE_FLOAT:
          case FieldDescriptor::CPPTYPE_DOUBLE:
            return 0.5;
          default:
            if (name.find("timestamp") != std::string::npos) return 1700000000;
            return draw.below(4);
        }
      };
      if (f->is_map()) continue;
      if (f->is_repeated()) {
        Json list = Json::array();
        for (int k = draw.below(3); k > 0; --k) list.push_back(one());
        out[std::string(f->name())] = list;
      } else {
        out[std::string(f->name())] = one();
      }
    }
    return out;
  }

  // ---- the makers of the two tables

  // Every row of the application's table: its arguments by its parameters' names, or its own.
  std::map<std::string, Maker, std::less<>> application_makers() {
    const std::string www = nginx_->base_url();
    auto by_params = [www](std::string_view name, Normaliser normalise = nullptr, unsigned needs = kNothing) {
      const commands::Command* row = type_bindings::find_command(name);
      return Maker{[row, www](Draw& d, const Json& shape) {
                     Json args = Json::object();
                     if (!row) return args;
                     for (const commands::Parameter& p : row->params) {
                       if (p.injected != InjectedKind::None) continue;
                       if (auto v = param_value(*row, p, d, shape, www)) {
                         if (!v->is_null() || !d.chance(2)) args[p.key] = *v;  // an optional null: sent or left out
                       }
                     }
                     return args;
                   },
                   normalise, needs};
    };
    std::map<std::string, Maker, std::less<>> m;
    for (const commands::Command& c : type_bindings::commands()) {
      // The dashboard's rows: their answers carry the dashboard's ids and times.
      if (is_dashboard_row(c)) m[std::string(c.name())] = by_params(c.name(), &dashboard_answer);
    }
    // The rows whose answers are their own.
    for (const char* name :
         {"add_log", "cancel_download", "check_model_downloaded", "clear_logs", "convert_to_native_url", "delete_all_data",
          "delete_dashboard_login", "delete_document", "delete_thread", "detect_language", "extract_n_ctx_train_from_gguf_command",
          "fetch_server_models", "get_document_names", "get_full_thread_object", "get_internal_model_library_state_command",
          "get_llm_attributes", "get_local_dashboard_url", "get_model_library_state_command", "get_model_unload_time",
          "get_models_folder_path", "get_password", "get_secrets_with_blanked_passwords", "get_settings", "init_model_status",
          "is_debug_mode", "is_toolcalling_supported", "list_local_models", "ocr_document", "pause_download",
          "prepare_local_gguf_model", "purge_persist_folder", "read_file_as_base64", "resolve_sizora_download_url",
          "set_builtin_tool_enabled", "set_settings", "stop_download", "stop_generation", "store_dashboard_login",
          "unload_model_command", "update_thread", "list_extensions", "get_extension_info", "validate_extension",
          "preview_dashboard_extension_manifest", "install_dashboard_extension", "install_developer_extension_from_path",
          "refresh_extensions", "uninstall_extension", "extension_invoke_native", "read_file_bytes", "create_subthread_from_messages",
          "create_text_only_conversation_copy"}) {
      m[name] = by_params(name);
    }
    // A check of a token against the dashboard: its answer may carry a token of its own.
    m["jwt_check"] = by_params("jwt_check", &dashboard_answer);
    // Threads the call makes: a new id.
    m["new_thread"] = by_params("new_thread", &new_record);
    m["create_subthread_from_messages"] = by_params("create_subthread_from_messages", &new_record);
    m["create_text_only_conversation_copy"] = by_params("create_text_only_conversation_copy", &new_record);
    m["create_summarized_subthread"] = by_params("create_summarized_subthread", &new_record);
    // The listings of the moment: the log's entries carry times, the downloads' listing progress.
    m["get_logs"] = by_params("get_logs", &array_or_text);
    m["list_active_downloads"] = by_params("list_active_downloads", &array_or_text);
    // System facts of the moment (memory, load): their keys.
    m["get_system_info"] = by_params("get_system_info", &keys_only);
    m["get_installation_diagnostics"] = by_params("get_installation_diagnostics", &keys_only);
    // The onboarding models are ranked by the memory free at the moment: the kind of answer.
    m["get_sizora_onboarding_models"] = by_params("get_sizora_onboarding_models", &kind_only);
    m["get_extension_base_url"] = by_params("get_extension_base_url", &address_kind);
    m["read_file_as_base64"] = by_params("read_file_as_base64", &json_file_content);
    m["get_thread_list"] = by_params("get_thread_list", &threads_of);
    m["set_model_command"] = by_params("set_model_command", &model_load);
    m["stream_chat_command"] = by_params("stream_chat_command", &reply_end);
    m["generate_agent_instructions_command"] = by_params("generate_agent_instructions_command", &reply_end);
    // The dashboard's rows that read or send files, and its synchronisation.
    m["get_cross_dashboard_workspaces"] = by_params("get_cross_dashboard_workspaces", &dashboard_answer);
    // Background work: transfers that go on after the answer.
    m["http_download_command"] = by_params("http_download_command", nullptr, kBackground);
    m["sync_downloadable_models"] = by_params("sync_downloadable_models", &dashboard_answer, kBackground);
    m["resume_download"] = by_params("resume_download", nullptr, kBackground);
    m["retry_download"] = by_params("retry_download", nullptr, kBackground);
    m["ingest_document"] = by_params("ingest_document", nullptr, kBackground);
    m["get_and_sync_dashboard"] = by_params("get_and_sync_dashboard", &dashboard_answer, kBackground);
    // A bridge call: drawn from the bridge's table (bridge_makers), here its frame only.
    m["extension_invoke"] = Maker{[](Draw&, const Json&) { return Json::object(); }};
    return m;
  }

  // Every row of the bridge's table, called by the extension "ext" (or another id).
  std::map<std::string, Maker, std::less<>> bridge_makers() {
    const std::string www = nginx_->base_url();
    auto args = [](std::function<Json(Draw&, const Json&)> f, Normaliser normalise = nullptr, unsigned needs = kNothing) {
      return Maker{std::move(f), normalise, needs};
    };
    auto none = [](Draw&, const Json&) { return Json::object(); };
    auto context = [](Draw& d) {
      return Json{{"extensionId", d.pick({"ext", "ext", "ext2"})}, {"appName", "a"}, {"threadKind", "k"}, {"entityType", "e"},
                  {"entityId", d.pick({"1", "2"})}};
    };
    auto record_id = [](Draw& d) -> Json {
      const int t = d.below(2) + 1;
      if (d.chance(2)) return Json{{"table", "thread"}, {"key", {{"String", "p" + std::to_string(t)}}}};
      return d.pick(kThreadIds[t - 1]);
    };
    std::map<std::string, Maker, std::less<>> m;
    m["get_app_info"] = args(none);
    m["get_model_unload_time"] = args(none);
    m["get_settings"] = args(none);
    m["set_settings"] = args([](Draw& d, const Json&) { return Json{{"json", {{"by", "ext"}, {"n", d.number()}}}}; });
    m["open_file_dialog"] = args([](Draw& d, const Json&) { return Json{{"multiple", d.chance(2)}}; });
    m["get_thread_list"] = args(none, &threads_of);
    m["list_extension_threads"] = args([context](Draw& d, const Json&) { return Json{{"extensionContext", context(d)}}; }, &threads_of);
    m["delete_extension_threads"] = args([context](Draw& d, const Json&) { return Json{{"extensionContext", context(d)}}; },
                                         &dashboard_answer);
    m["get_full_thread_object"] = args([record_id](Draw& d, const Json&) { return Json{{"threadId", record_id(d)}}; });
    m["new_thread"] = args(none, &new_record);
    m["create_extension_thread"] = args([context](Draw& d, const Json&) { return Json{{"extensionContext", context(d)}}; },
                                        &new_record);
    m["set_extension_thread_attachment"] = args([record_id, context](Draw& d, const Json&) {
      return Json{{"threadId", record_id(d)}, {"extensionContext", context(d)}};
    });
    m["update_thread"] = args([record_id, context](Draw& d, const Json& shape) {
      Json thread = thread_record(shape, "", "t" + d.number());
      thread["id"] = record_id(d);
      if (d.chance(2)) thread["extensionContext"] = context(d);
      return Json{{"thread", thread}};
    });
    m["list_extensions"] = args(none);
    m["storage_put"] = args([](Draw& d, const Json&) { return Json{{"key", d.pick(kStorageKeys)}, {"value", d.number()}}; });
    m["storage_get"] = args([](Draw& d, const Json&) { return Json{{"key", d.pick(kStorageKeys)}}; });
    m["storage_delete"] = args([](Draw& d, const Json&) { return Json{{"key", d.pick(kStorageKeys)}}; });
    m["storage_list"] = args(none);
    m["filesystem_upload_file"] = args(
        [](Draw& d, const Json&) {
          return Json{{"workspaceId", "@ws"}, {"text", "x" + d.number()}, {"filename", d.pick({"a.txt", "b.txt"})}};
        },
        &dashboard_answer);
    m["filesystem_get_download_link_file"] = args(
        [](Draw& d, const Json&) { return Json{{"workspaceId", "@ws"}, {"path", d.pick({"/extension/a.txt", "/extension//a.txt"})}}; },
        &dashboard_answer);
    m["filesystem_get_file"] = args([](Draw& d, const Json&) { return Json{{"workspaceId", "@ws"}, {"fileId", d.dashboard_id("@ws")}}; },
                                    &dashboard_answer);
    m["filesystem_list_dir"] = args(
        [](Draw& d, const Json&) { return Json{{"workspaceId", "@ws"}, {"path", d.pick({"/extension", "/extension/"})}}; },
        &dashboard_answer);
    m["filesystem_delete_file"] = args(
        [](Draw& d, const Json&) { return Json{{"workspaceId", "@ws"}, {"fileId", d.dashboard_id("@ws")}}; }, &dashboard_answer);
    m["upsert_document_snapshot"] = args(
        [](Draw& d, const Json&) {
          return Json{{"documentName", d.pick({"n", " n", "n.txt", "m"})}, {"content", "The river is the Danube " + d.number()}};
        },
        nullptr, kBackground);
    m["delete_document_snapshot"] = args([](Draw& d, const Json&) { return Json{{"documentName", d.pick({"n", "n.txt", "m"})}}; });
    m["send_email"] = args([](Draw&, const Json&) { return Json{{"to", "ann@example.test"}, {"subject", "s"}, {"html", "h"}}; },
                           &dashboard_answer);
    m["get_extension_info"] = args([](Draw& d, const Json&) { return Json{{"extensionId", d.pick(kExtensionIds)}}; });
    m["mcp_list_resources"] = args(none);
    m["mcp_invoke_tool"] = args([](Draw& d, const Json&) {
      return Json{{"toolId", d.pick({"calculator", "search_documents", "read_document"})},
                  {"arguments", {{"x", 2}, {"y", 3}, {"operation", "add"}, {"query", "river"}, {"documentName", "table.csv"}}}};
    });
    m["calculator"] = args([](Draw& d, const Json&) {
      return Json{{"x", d.below(5)}, {"y", d.below(5)}, {"operation", d.pick({"add", "divide", "power"})}};
    });
    // The loopback server's page: refused as a private address (no host is allowed), never fetched
    // outside.
    m["web_search"] = args([](Draw& d, const Json&) { return Json{{"query", d.pick({"river", ""})}}; }, &kind_only);
    m["extract_webpage_text"] = args([www](Draw&, const Json&) { return Json{{"url", www + "/page.html"}}; });
    m["browse_and_extract"] = args([www](Draw&, const Json&) { return Json{{"url", www + "/page.html"}}; });
    m["search_documents"] = args([](Draw& d, const Json&) { return Json{{"query", d.pick({"river", "Danube"})}}; });
    m["documents_in_conversation"] = args(none);
    m["read_document"] = args([](Draw& d, const Json&) { return Json{{"documentName", d.pick({"table.csv", "n.txt", "none"})}}; });
    return m;
  }

  // The next call of a sequence: a row of one of the two tables, or a method of the dashboard's,
  // among the sequence's `swarm` of rows when it has one.
  Call draw(Draw& d, bool with_background, const std::vector<std::pair<int, size_t>>& swarm = {}) {
    const auto& rows = type_bindings::commands();
    const auto bridge = extensions::commands::dispatch::bridge_commands();
    const auto& methods = qel_dashboard::service_methods();
    int tries = 0;
    for (;;) {
      int table = d.below(100);
      size_t index = static_cast<size_t>(d.below(1 << 20));
      if (!swarm.empty() && tries++ < 20) {
        const auto& [t, i] = swarm[static_cast<size_t>(d.below(static_cast<int>(swarm.size())))];
        table = t;
        index = i;
      }
      if (table < 55) {
        const commands::Command& row = rows[index % rows.size()];
        const std::string name(row.name());
        if (name == "extension_invoke") continue;  // drawn as a bridge row
        const auto found = application_.find(name);
        if (found == application_.end()) {
          ADD_FAILURE() << "the row " << name << " has no argument maker";
          continue;
        }
        const Maker& maker = found->second;
        if (!with_background && (maker.needs & kBackground)) continue;
        return {name, maker.args(d, thread_shape_), name};
      }
      if (table < 85) {
        const auto& row = bridge[index % bridge.size()];
        const auto found = bridge_.find(row.name);
        if (found == bridge_.end()) {
          ADD_FAILURE() << "the bridge row " << row.name << " has no argument maker";
          continue;
        }
        const Maker& maker = found->second;
        if (!with_background && (maker.needs & kBackground)) continue;
        // The bridge's other spellings of a command name.
        std::string command(row.name);
        static const std::map<std::string, std::string> kAliases = {{"filesystem_get_file", "getFile"},
                                                                    {"filesystem_list_dir", "listDir"},
                                                                    {"filesystem_upload_file", "uploadFile"},
                                                                    {"filesystem_delete_file", "deleteFile"},
                                                                    {"filesystem_get_download_link_file", "getDownloadLinkFile"}};
        if (auto alias = kAliases.find(command); alias != kAliases.end() && d.chance(2)) command = alias->second;
        Json args = {{"extensionId", d.chance(6) ? d.pick(kExtensionIds) : std::string("ext")},
                     {"command", command},
                     {"args", maker.args(d, thread_shape_)}};
        if (d.chance(3)) args["dashboardToken"] = d.token();
        return {"extension_invoke", args, "bridge:" + std::string(row.name)};
      }
      const qel_dashboard::MethodInfo& method = methods[index % methods.size()];
      return {std::string(kGrpc) + method.name, grpc_request(method.request, d, 0), std::string(kGrpc) + method.name};
    }
  }

  // The rows of both tables and the dashboard's methods by the kinds of thing they name (from
  // their parameters' and their own names), as (table, index) for draw().
  static std::map<std::string, std::vector<std::pair<int, size_t>>> rows_by_kind() {
    std::map<std::string, std::vector<std::pair<int, size_t>>> out;
    auto kinds_of_name = [](std::string_view name, std::set<std::string>& kinds) {
      for (const auto& [word, kind] : std::vector<std::pair<std::string_view, std::string>>{
               {"thread", "threads"}, {"extension", "extensions"}, {"download", "downloads"}, {"log", "logs"},
               {"document", "documents"}, {"model", "models"}, {"setting", "settings"}, {"login", "logins"},
               {"password", "logins"}, {"secrets", "logins"}, {"file", "files"}, {"folder", "files"}, {"storage", "storage"},
               {"dashboard", "dashboard"}, {"sync", "downloads"}}) {
        if (name.find(word) != std::string_view::npos) kinds.insert(kind);
      }
    };
    const auto& rows = type_bindings::commands();
    for (size_t i = 0; i < rows.size(); ++i) {
      std::set<std::string> kinds;
      kinds_of_name(rows[i].name(), kinds);
      for (const commands::Parameter& p : rows[i].params) {
        const std::string_view n = p.name;
        if (p.injected == InjectedKind::ClientHolder) kinds.insert("dashboard");
        if (p.injected != InjectedKind::None) continue;
        if (n.ends_with("path") || n == "persist_folder" || n == "url_and_output_names" || n == "request" || n == "models" ||
            n == "model_ref" || n == "download_entry") {
          kinds.insert("files");
        }
        if (n == "url_and_output_names" || n == "models" || n == "download_id") kinds.insert("downloads");
        if (n == "source_path" || n == "extension") kinds.insert("extensions");
        if (n == "doc_path") kinds.insert("documents");
        if (n == "json" || n == "tool_id") kinds.insert("settings");
        if (n == "url") kinds.insert("logins");
        kinds_of_name(n, kinds);
      }
      for (const std::string& kind : kinds) out[kind].emplace_back(0, i);
    }
    const auto bridge = extensions::commands::dispatch::bridge_commands();
    for (size_t i = 0; i < bridge.size(); ++i) {
      std::set<std::string> kinds;
      kinds_of_name(bridge[i].name, kinds);
      if (bridge[i].name.starts_with("filesystem") || bridge[i].name == "send_email") kinds.insert("dashboard");
      if (kinds.empty()) kinds.insert("tools");
      for (const std::string& kind : kinds) out[kind].emplace_back(60, i);
    }
    for (size_t i = 0; i < qel_dashboard::service_methods().size(); ++i) out["dashboard"].emplace_back(90, i);
    return out;
  }

  // A sequence of 6 to 18 calls. One in four holds delete_all_data at a random place, one in five
  // the exit (and no background work). Two in three draw from a swarm of their own: the rows of
  // one or two kinds of thing (files, extensions, threads, the dashboard, ...) and a few rows of
  // the whole tables, so that calls on the same things meet.
  std::vector<Call> sequence(unsigned seed) {
    static const auto kByKind = rows_by_kind();
    std::mt19937 rng(seed);
    Draw d(rng);
    const int length = 6 + d.below(13);
    std::vector<std::pair<int, size_t>> swarm;
    if (!d.chance(3)) {
      for (int kinds = 1 + d.below(2); kinds > 0; --kinds) {
        auto kind = kByKind.begin();
        std::advance(kind, d.below(static_cast<int>(kByKind.size())));
        for (int k = std::min<int>(8, static_cast<int>(kind->second.size())); k > 0; --k) swarm.push_back(d.pick(kind->second));
      }
      for (int k = d.below(3); k > 0; --k) swarm.emplace_back(d.below(100), static_cast<size_t>(d.below(1 << 20)));
    }
    const bool exits = d.chance(5);
    const int removal_at = d.chance(4) ? d.below(length) : -1;
    const int exit_at = exits ? d.below(length) : -1;
    std::vector<Call> calls;
    for (int i = 0; i < length; ++i) {
      if (i == exit_at) {
        calls.push_back({std::string(kExit), Json::object(), std::string(kExit)});
      } else if (i == removal_at) {
        calls.push_back({"delete_all_data", Json::object(), "delete_all_data"});
      } else {
        calls.push_back(draw(d, !exits, swarm));
      }
    }
    return calls;
  }

  // The arguments as `p` gets them: its symbols put in place, longest first.
  Json args_for(const Program& p, const Json& args) const {
    std::string text = args.dump();
    std::vector<std::pair<std::string, std::string>> order(p.symbols.begin(), p.symbols.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [symbol, value] : order) {
      for (size_t at = 0; (at = text.find(symbol, at)) != std::string::npos; at += value.size()) {
        text.replace(at, symbol.size(), Json(value).dump().substr(1, Json(value).dump().size() - 2));
      }
    }
    return Json::parse(text);
  }
  fs::path imports_of(const Program& p) const { return imports_ / p.root.filename(); }

  // An answer as it can be compared between the two programs: the program's own values written
  // as their symbols, then its row's normaliser.
  Json comparable(const Program& p, const Call& c, const Json& line) const {
    if (line.is_null()) return line;  // no answer
    std::string text = line.dump();
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& [symbol, value] : p.symbols) {
      if (value.size() >= 3) order.emplace_back(symbol, value);
    }
    order.emplace_back("<root>", p.root.string());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (const auto& [symbol, value] : order) {
      const std::string escaped = Json(value).dump().substr(1, Json(value).dump().size() - 2);
      for (size_t at = 0; (at = text.find(escaped, at)) != std::string::npos; at += symbol.size()) {
        text.replace(at, escaped.size(), symbol);
      }
    }
    // The dashboard's port in its other forms.
    if (auto dash = p.symbols.find("@dash"); dash != p.symbols.end()) {
      const std::string port = dash->second.substr(dash->second.rfind(':') + 1);
      for (size_t at = 0; (at = text.find("127.0.0.1:" + port, at)) != std::string::npos;) {
        text.replace(at, 10 + port.size(), "127.0.0.1:@port");
      }
    }
    const Json answer = Json::parse(text);
    if (c.row.starts_with(kGrpc)) return dashboard_answer(answer);
    const Maker* maker = nullptr;
    if (c.row.starts_with("bridge:")) {
      if (auto it = bridge_.find(c.row.substr(7)); it != bridge_.end()) maker = &it->second;
    } else if (auto it = application_.find(c.row); it != application_.end()) {
      maker = &it->second;
    }
    return maker && maker->normalise ? maker->normalise(answer) : answer;
  }
  // The threads of a listing by id, those the pool does not name (made by a call) by title only.
  static Json threads_of(const Json& list) {
    if (!list.is_array()) return list;
    std::map<std::string, std::string> named;
    std::vector<std::string> made;
    for (const Json& t : list) {
      if (!t.is_object()) continue;
      const Json& id_value = t.contains("id") ? t["id"] : Json();
      std::string id = id_value.is_string() ? id_value.get<std::string>() : id_value.dump();
      if (id_value.is_object() && id_value.contains("key")) id = id_value["key"].value("String", id);
      const std::string title = t.contains("title") && t["title"].is_string() ? t["title"].get<std::string>() : "";
      if (id == "p1" || id == "p2") {
        named[id] = title;
      } else {
        made.push_back(title);
      }
    }
    std::sort(made.begin(), made.end());
    return Json{{"named", named}, {"made", made}};
  }

  // ---- running a sequence

  Json run_one(Program& p, const Call& c, bool& ended) {
    if (ended) return Json();  // after the exit: no answer
    if (c.cmd == kExit) {
      ended = true;
      p.ended = true;
      value_of(p.process->call(c.cmd, c.args, 30s));
      return Json();
    }
    if (c.cmd.starts_with(kGrpc)) return grpc(p, c.cmd.substr(kGrpc.size()), c.args);
    return value_of(p.process->call(c.cmd, args_for(p, c.args), 120s));
  }
  // The file names an http_download_command writes.
  static std::set<std::string> download_names(const Call& c) {
    std::set<std::string> out;
    if (c.cmd != "http_download_command" || !c.args.contains("urlAndOutputNames")) return out;
    for (const Json& pair : c.args["urlAndOutputNames"]) {
      if (pair.is_array() && pair.size() == 2 && pair[1].is_string()) out.insert(fs::path(pair[1].get<std::string>()).filename().string());
    }
    return out;
  }
  // The names of the output files a call's arguments give (an output file, a file name, the
  // second of an address and output pair), anywhere in them.
  static std::set<std::string> output_names(const Json& args) {
    std::set<std::string> out;
    std::function<void(const Json&)> walk = [&](const Json& v) {
      if (v.is_array()) {
        if (v.size() == 2 && v[0].is_string() && v[1].is_string() && v[0].get<std::string>().starts_with("http")) {
          out.insert(fs::path(v[1].get<std::string>()).filename().string());
        }
        for (const Json& e : v) walk(e);
      } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (it.key() == "descriptor") continue;  // names the session, not a file it writes
          std::string key = it.key();
          std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
          if (it.value().is_string() && (key.find("output") != std::string::npos || key.find("filename") != std::string::npos)) {
            out.insert(fs::path(it.value().get<std::string>()).filename().string());
          }
          walk(it.value());
        }
      }
    };
    walk(args);
    return out;
  }
  // The control that acts on the transfer of the http_download_command (or the session of the
  // sync_downloadable_models) at `target` while it runs:
  // the first stop_download of one of its file names after it, sent in the same write back to back
  // (no gRPC call between) with nothing between that may list, stop or remove a transfer of that
  // name. Back to back the stop arrives while the transfer runs and stops it; one at a time it
  // would arrive only after the download's answer, when there is nothing left to stop, which is
  // no order the program could keep. The control is then sent right behind its target in the
  // reference too, and the calls between after it, each once the one before is answered.
  static std::optional<size_t> control_of(const std::vector<Call>& calls, size_t target) {
    const std::set<std::string> names =
        calls[target].cmd == "sync_downloadable_models" ? output_names(calls[target].args) : download_names(calls[target]);
    if (names.empty()) return std::nullopt;
    for (size_t j = target + 1; j < calls.size(); ++j) {
      const Call& c = calls[j];
      if (c.cmd.starts_with(kGrpc) || c.cmd == kExit || c.cmd == "delete_all_data" || c.cmd == "purge_persist_folder") return std::nullopt;
      const std::set<std::string> written = output_names(c.args);
      const bool names_one = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return written.contains(n); });
      if (c.cmd == "stop_download") {
        if (c.args.contains("filename") && c.args["filename"].is_string() && names.contains(c.args["filename"].get<std::string>())) return j;
        if (names_one) return std::nullopt;
      }
      if ((c.cmd == "http_download_command" || c.cmd == "sync_downloadable_models") && names_one) return std::nullopt;
    }
    return std::nullopt;
  }
  // The session a sync_downloadable_models would reuse: by its descriptor's model id (kind and
  // source with it), or without one by the file name of its first entry; empty for another call.
  static std::string session_of(const Call& c) {
    if (c.cmd != "sync_downloadable_models") return "";
    const Json* d = c.args.contains("descriptor") && c.args["descriptor"].is_object() ? &c.args["descriptor"] : nullptr;
    if (d && d->contains("modelId") && (*d)["modelId"].is_string()) {
      return "model " + d->value("kind", "") + " " + d->value("source", "") + " " + (*d)["modelId"].get<std::string>();
    }
    if (d && d->contains("filename") && (*d)["filename"].is_string()) return "file " + (*d)["filename"].get<std::string>();
    const std::set<std::string> names = output_names(c.args.value("models", Json()));
    return names.empty() ? "" : "file " + *names.begin();
  }
  // The later syncs of the model of the sync at `first` that reuse its session back to back: sent
  // in the same write (no gRPC call between), they arrive while the session runs, whatever the
  // calls between take, with nothing between that may stop or remove the session. One at a time
  // they would arrive once the calls between are answered, and reuse the session only if it had
  // not ended by then, which hangs on how long those take (and a session of the same model may
  // fetch other files than the later sync names). They are then sent right behind the first one
  // in the reference too.
  // A download or another sync between that writes one of the session's files does not end it: it
  // waits for the session's end, and one at a time so do the calls after it. Back to back a later
  // sync of the model, which then names its own files (it cannot know that it will reuse), goes on
  // past it unless one of those files waits for the session's end as well.
  static std::vector<size_t> reusers_of(const std::vector<Call>& calls, size_t first) {
    std::vector<size_t> out;
    const std::string session = session_of(calls[first]);
    if (session.empty()) return out;
    const std::set<std::string> files = output_names(calls[first].args);
    auto meets = [](const std::set<std::string>& a, const std::set<std::string>& b) {
      return std::any_of(a.begin(), a.end(), [&](const std::string& n) { return b.contains(n); });
    };
    // The files whose calls wait for the session's end, once a call between writes one of its own.
    std::set<std::string> waiting;
    for (size_t j = first + 1; j < calls.size(); ++j) {
      const Call& c = calls[j];
      const std::set<std::string> written = output_names(c.args);
      if (session_of(c) == session) {
        if (meets(written, waiting)) break;
        out.push_back(j);
        continue;
      }
      const bool names_one = meets(written, files);
      // The controls by id name no session (the pool's ids are no session's), so they do not end it.
      if (c.cmd.starts_with(kGrpc) || c.cmd == kExit || c.cmd == "delete_all_data" || c.cmd == "purge_persist_folder" ||
          c.cmd == "set_model_command" || c.cmd == "prepare_local_gguf_model" || (c.cmd == "stop_download" && names_one)) {
        break;
      }
      if ((c.cmd == "sync_downloadable_models" || c.cmd == "http_download_command") && names_one) {
        waiting.insert(files.begin(), files.end());
        waiting.insert(written.begin(), written.end());
      }
    }
    return out;
  }
  // The files the file server serves for downloads; the hub serves copies of them held, in a
  // repository of each held transfer's own: a HEAD of one waits for its release, and so does a GET
  // after its first byte.
  static constexpr const char* kServedFiles[] = {"f1.bin", "f2.bin"};
  // A transfer that later calls must meet while it runs: a sync whose session a control stops or
  // a later sync reuses (its every file), or an http_download_command's file that a control stops.
  // Back to back such a call arrives while the transfer runs, whatever the calls between take; one
  // at a time it is sent right behind its target. Either way it meets the transfer under way only
  // as long as the transfer lasts, which on a busy machine a 96 KiB file at 64 KiB/s may not, nor a
  // file already whole, whose transfer ends once its size is asked: the transfer is taken from a
  // held copy and released once the calls that meet it are answered, in both runs.
  struct Hold {
    size_t target = 0;
    std::vector<size_t> meeting;  // the control and the reusing syncs, in order
    std::vector<std::string> files;  // the hub's held files, as its faults name them
  };
  // `calls` with the held transfers' addresses on the hub, and the holds.
  std::pair<std::vector<Call>, std::vector<Hold>> held_calls(std::vector<Call> calls) const {
    const std::string served = nginx_->base_url() + "/";
    std::vector<Hold> holds;
    for (size_t i = 0; i < calls.size(); ++i) {
      Call& c = calls[i];
      const std::optional<size_t> control = control_of(calls, i);
      Hold h{i, reusers_of(calls, i), {}};
      if (control) h.meeting.push_back(*control);
      std::sort(h.meeting.begin(), h.meeting.end());
      h.meeting.erase(std::unique(h.meeting.begin(), h.meeting.end()), h.meeting.end());
      const std::string repo = "held/t" + std::to_string(i);
      auto hold = [&](Json& url) {
        if (!url.is_string() || !url.get<std::string>().starts_with(served)) return;
        const std::string name = url.get<std::string>().substr(served.size());
        if (std::find(std::begin(kServedFiles), std::end(kServedFiles), name) == std::end(kServedFiles)) return;
        url = hub_->file_url(repo, name);
        h.files.push_back(repo + "/" + name);
      };
      if (c.cmd == "sync_downloadable_models" && !h.meeting.empty() && c.args.contains("models") && c.args["models"].is_array()) {
        for (Json& entry : c.args["models"]) {
          if (entry.is_object() && entry.contains("normalHttp") && entry["normalHttp"].is_object() && entry["normalHttp"].contains("url")) {
            hold(entry["normalHttp"]["url"]);
          }
        }
      } else if (c.cmd == "http_download_command" && control && c.args.contains("urlAndOutputNames") &&
                 c.args["urlAndOutputNames"].is_array()) {
        const Json& stopped = calls[*control].args["filename"];
        for (Json& pair : c.args["urlAndOutputNames"]) {
          if (pair.is_array() && pair.size() == 2 && pair[1].is_string() &&
              fs::path(pair[1].get<std::string>()).filename().string() == stopped) {
            hold(pair[0]);
          }
        }
      }
      if (h.files.empty()) continue;
      std::error_code ec;
      fs::create_directories(root_ / "hub" / repo, ec);
      for (const char* name : kServedFiles) fs::copy_file(root_ / "www" / name, root_ / "hub" / repo / name, fs::copy_options::skip_existing, ec);
      holds.push_back(std::move(h));
    }
    return {std::move(calls), std::move(holds)};
  }
  void start_holds() {
    for (const Hold& h : holds_) {
      for (const std::string& f : h.files) hub_->set_fault(f, {.stall_after = 1, .stall_head = true});
    }
  }
  void release(const Hold& h) {
    for (const std::string& f : h.files) hub_->release_stalls(f);
  }
  // Once the calls of `from`..`to` that meet a held transfer there are answered, it goes on.
  void release_met(Program& p, size_t from, size_t to, const std::vector<int>& ids) {
    for (const Hold& h : holds_) {
      if (h.target < from || h.target >= to) continue;
      for (size_t j : h.meeting) {
        if (j < to) p.process->answer(ids[j - from], 120s);
      }
      release(h);
    }
  }
  const Hold* hold_of(size_t target) const {
    for (const Hold& h : holds_) {
      if (h.target == target) return &h;
    }
    return nullptr;
  }

  std::vector<Json> one_at_a_time(Program& p, const std::vector<Call>& calls) {
    std::vector<Json> out(calls.size());
    std::set<size_t> sent_early;
    bool ended = false;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (sent_early.contains(i)) continue;
      const Call& c = calls[i];
      // The calls sent in one write with this one, as back to back.
      std::vector<size_t> behind = reusers_of(calls, i);
      if (auto control = control_of(calls, i)) {
        behind.push_back(*control);
        std::sort(behind.begin(), behind.end());
        behind.erase(std::unique(behind.begin(), behind.end()), behind.end());
      }
      if (!behind.empty() && !ended) {
        std::vector<std::pair<std::string, Json>> sent{{c.cmd, args_for(p, c.args)}};
        for (size_t j : behind) sent.emplace_back(calls[j].cmd, args_for(p, calls[j].args));
        const std::vector<int> ids = p.process->send_all(sent);
        EXPECT_EQ(ids.size(), sent.size());
        if (ids.size() != sent.size()) return out;
        out[i] = comparable(p, c, value_of(p.process->answer(ids[0], 120s)));
        for (size_t k = 0; k < behind.size(); ++k) {
          out[behind[k]] = comparable(p, calls[behind[k]], value_of(p.process->answer(ids[k + 1], 120s)));
          sent_early.insert(behind[k]);
        }
        if (const Hold* h = hold_of(i)) release(*h);
        continue;
      }
      out[i] = comparable(p, c, run_one(p, c, ended));
      if (const Hold* h = hold_of(i)) release(*h);
    }
    return out;
  }
  // The calls back to back: each run of calls up to a gRPC call in one write, the gRPC call once
  // they are answered.
  std::vector<Json> back_to_back(Program& p, const std::vector<Call>& calls) {
    std::vector<Json> out(calls.size());
    bool ended = false;
    for (size_t from = 0; from < calls.size();) {
      if (calls[from].cmd.starts_with(kGrpc)) {
        out[from] = comparable(p, calls[from], run_one(p, calls[from], ended));
        ++from;
        continue;
      }
      size_t to = from;
      std::vector<std::pair<std::string, Json>> sent;
      for (; to < calls.size() && !calls[to].cmd.starts_with(kGrpc); ++to) {
        sent.emplace_back(calls[to].cmd, args_for(p, calls[to].args));
      }
      if (ended) {
        from = to;
        continue;
      }
      const std::vector<int> ids = p.process->send_all(sent);
      EXPECT_EQ(ids.size(), sent.size());
      if (ids.size() == sent.size()) release_met(p, from, to, ids);
      for (size_t i = 0; i < ids.size(); ++i) {
        const Call& c = calls[from + i];
        if (ended) {
          // Sent after the exit: refused while the program ends, or never answered.
          const Json answer = value_of(p.process->answer(ids[i], 30s));
          EXPECT_TRUE(answer.is_null() || answer == (Json{{"rejected", "the program is ending"}})) << c.cmd << " " << answer;
          out[from + i] = Json();
          continue;
        }
        if (c.cmd == kExit) {
          ended = true;
          p.ended = true;
          p.process->answer(ids[i], 30s);
          out[from + i] = Json();
          continue;
        }
        out[from + i] = comparable(p, c, value_of(p.process->answer(ids[i], 120s)));
      }
      from = to;
    }
    return out;
  }

  // The files below the data folder with their sizes and digests; the stores (database files,
  // keys and lock, whose bytes differ from run to run) only by being there; a transfer's temporary
  // files not at all.
  static Json files(const fs::path& root, const fs::path& data) {
    Json out = Json::object();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path rel_as_stored = fs::relative(it->path(), data, ec);
      // Stored dashboard artifacts are named by the ids the run made.
      fs::path rel = without_made_ids(rel_as_stored.string());
      for (int n = 2; out.contains(rel.string()); ++n) rel = without_made_ids(rel_as_stored.string()) + "#" + std::to_string(n);
      const std::string top = rel.begin()->string();
      const std::string name = rel.filename().string();
      // A paused transfer's temporary file and its validator: how far it got, and whether it wrote
      // anything at all, depends on when the pause reached it.
      if (name.ends_with(".QelTarvelDownload") || name.ends_with(".QelTarvelDownload.validator")) continue;
      if (top == "backend" || top == "cache" || top == "logs" || name == "docdb.lock" || name == secrets_manager::kKeyFileName ||
          name == "local_dashboard.key") {
        out[rel.string()] = "store";
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink()) {
        out[rel.string()] = "link";
      } else if (it->is_directory()) {
        out[rel.string()] = "folder";
      } else {
        std::string bytes = qel::testing::slurp(it->path());
        for (size_t at; (at = bytes.find(root.string())) != std::string::npos;) bytes.replace(at, root.string().size(), "<root>");
        // A JSON file (a feedback export, an approval record) without the times and ids its
        // writing made.
        if (const Json parsed = Json::parse(bytes, nullptr, false); !parsed.is_discarded() && parsed.is_structured()) {
          bytes = dashboard_answer(parsed).dump();
        }
        out[rel.string()] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
      }
    }
    // Entries whose names differ only in the ids the run made come in the folder's order, which is
    // no order of theirs: each such name's values are compared sorted.
    std::map<std::string, std::vector<std::string>> alike;
    for (auto it = out.begin(); it != out.end(); ++it) {
      const std::string& key = it.key();
      const size_t hash = key.rfind('#');
      const bool numbered = hash != std::string::npos && hash + 1 < key.size() &&
                            key.find_first_not_of("0123456789", hash + 1) == std::string::npos;
      alike[numbered ? key.substr(0, hash) : key].push_back(it.value().dump());
    }
    for (auto& [name, values] : alike) {
      if (values.size() < 2) continue;
      std::sort(values.begin(), values.end());
      for (size_t n = 0; n < values.size(); ++n) {
        out[n == 0 ? name : name + "#" + std::to_string(n + 1)] = Json::parse(values[n]);
      }
    }
    return out;
  }
  Json state(Program& p) {
    Json logins = Json::object();
    for (const char* url : {"https://a.example.test/", "https://b.example.test/"}) logins[url] = ask(p, "get_password", {{"url", url}});
    // The state once the sessions and transfers under way have ended (at most 60 s); a late write
    // of a transfer would show within the pause after.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      const Json active = ask(p, "list_active_downloads");
      bool running = false;
      for (const Json& d : active) {
        const std::string status = d.is_object() && d.contains("status") && d["status"].is_string() ? d["status"].get<std::string>() : "";
        running = running || status == "running" || status == "queued";
      }
      if (!running) break;
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(200ms);
    // The model registry: what each model id of the pool is registered as.
    Json models = Json::object();
    for (const char* id : {"tiny", "other"}) models[id] = ask(p, "get_llm_attributes", {{"modelId", id}});
    Json extensions = Json::array();
    for (const Json& e : ask(p, "list_extensions")) {
      if (e.is_object()) extensions.push_back(Json{{"id", e.value("id", "")}, {"version", e.value("version", "")}});
    }
    Json documents = ask(p, "get_document_names");
    if (documents.is_array()) std::sort(documents.begin(), documents.end());
    Json resources;
    const Json password = ask(p, "get_password", {{"url", "local-dashboard://default"}});
    if (password.is_string()) {
      const Json token = grpc(p, "Login", {{"username", "user"}, {"password", password}});
      if (token.is_object() && token.contains("token")) {
        const std::string saved = p.symbols["@token"];
        p.symbols["@token"] = token["token"].get<std::string>();
        resources = comparable(p, {std::string(kGrpc) + "GetAvailableResources", Json::object(), "grpc:GetAvailableResources"},
                               grpc(p, "GetAvailableResources", Json::object()));
        p.symbols["@token"] = saved;
      } else {
        resources = dashboard_answer(token);
      }
    }
    return Json{{"threads", threads_of(ask(p, "get_thread_list"))},
                {"settings", ask(p, "get_settings")},
                {"logins", logins},
                {"extensions", extensions},
                {"documents", documents},
                {"models", models},
                {"dashboard", resources},
                {"files", files(p.root, p.data())}};
  }
  // The persisted state, read by programs started anew.
  void restart_both() {
    finish(one_);
    finish(all_);
    start(one_);
    start(all_);
  }
  // Both programs set up afresh after a sequence that ended otherwise: started anew first (a
  // program the sequence stopped, by a failed check, removes nothing), then all data removed and
  // started again. A removal that fails leaves the programs on different states, which the next
  // sequence would be blamed for: it fails here, naming the program.
  void set_up_afresh() {
    restart_both();
    if (HasFatalFailure()) return;
    for (Program* p : {&one_, &all_}) {
      const Json removed = ask(*p, "delete_all_data");
      EXPECT_EQ(removed, (Json{{"status", "success"}})) << "the removal of all data after a failed sequence\n" << log(*p);
    }
    restart_both();
  }
  void start_both() {
    application_ = application_makers();
    bridge_ = bridge_makers();
    start(one_);
    start(all_);
  }
  bool prepare_both() {
    prepare(one_);
    prepare(all_);
    return !HasFatalFailure();
  }

  static std::string shown(const std::vector<Call>& calls) {
    std::ostringstream out;
    for (const Call& c : calls) {
      const Json shown_args = c.args.contains("thread") && c.args["thread"].is_object()
                                  ? Json{{"id", c.args["thread"].value("id", Json())}, {"title", c.args["thread"].value("title", Json())}}
                                  : c.args;
      out << "\n  " << c.cmd << " " << shown_args.dump().substr(0, 240);
    }
    return out.str();
  }

  // Runs one sequence on both programs; false when they ended otherwise.
  bool run_sequence(const std::vector<Call>& drawn, const std::string& name) {
    std::vector<Call> calls;
    std::tie(calls, holds_) = held_calls(drawn);
    SCOPED_TRACE(name + ":" + shown(calls));
    if (!prepare_both()) return false;
    start_holds();
    const std::vector<Json> expected = one_at_a_time(one_, calls);
    for (const Hold& h : holds_) release(h);
    start_holds();
    const std::vector<Json> got = back_to_back(all_, calls);
    for (const Hold& h : holds_) release(h);
    if (one_.ended || all_.ended) restart_both();
    if (HasFatalFailure()) return false;
    const Json expected_state = state(one_), got_state = state(all_);
    bool agree = got.size() == expected.size();
    for (size_t i = 0; i < calls.size() && i < got.size(); ++i) {
      const bool same = answers_agree(calls, i, got[i], expected[i]);
      agree = same && agree;
      EXPECT_TRUE(same) << "call " << i << " (" << calls[i].row << ") back to back: " << got[i].dump().substr(0, 600)
                                         << "\none at a time: " << expected[i].dump().substr(0, 600)
                                         << "\nthe difference: " << Json::diff(expected[i], got[i]).dump().substr(0, 1500);
    }
    EXPECT_TRUE(got_state == expected_state) << "the states differ (back to back against one at a time): "
                                             << Json::diff(expected_state, got_state).dump().substr(0, 3000);
    for (const Call& c : calls) rows_drawn_.insert(c.row);
    return agree && got_state == expected_state;
  }

  // Runs the seeds (then new ones until `budget` has passed); a failing seed is named, both
  // programs are set up afresh (delete_all_data, then a new start) and the run goes on.
  void run(std::vector<unsigned> seeds, std::chrono::seconds budget) {
    start_both();
    if (HasFatalFailure()) return;
    const auto until = std::chrono::steady_clock::now() + budget;
    // New seeds from a place of their own in each run, named when one fails.
    unsigned next = 10000 + std::random_device{}() % 1000000;
    std::vector<unsigned> failed;
    for (size_t i = 0; i < seeds.size() || (budget.count() > 0 && std::chrono::steady_clock::now() < until); ++i) {
      const unsigned seed = i < seeds.size() ? seeds[i] : next++;
      ++sequences_;
      if (!run_sequence(sequence(seed), "seed " + std::to_string(seed))) {
        if (HasFatalFailure()) return;
        failed.push_back(seed);
        ADD_FAILURE() << "seed " << seed << " ends otherwise back to back; keep it in kKeptSeeds"
                      << "\nthe log back to back:\n" << log(all_) << "\nthe log one at a time:\n" << log(one_);
        set_up_afresh();
        if (HasFatalFailure()) return;
      }
    }
    if (!failed.empty()) ADD_FAILURE() << "seeds that end otherwise back to back: " << Json(failed).dump();
    restart_both();
    if (!HasFatalFailure()) {
      const Json expected = state(one_), got = state(all_);
      EXPECT_TRUE(got == expected) << "after a restart: " << Json::diff(expected, got).dump().substr(0, 3000);
    }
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
  void run_from_env() {
    const bool listed = std::getenv("QEL_ORDER_PROPERTY_SEEDS") && *std::getenv("QEL_ORDER_PROPERTY_SEEDS");
    run(seeds_from_env({std::begin(kKeptSeeds), std::end(kKeptSeeds)}), listed ? std::chrono::seconds(0) : budget_from_env(0s));
    RecordProperty("sequences", sequences_);
    RecordProperty("rows", static_cast<int>(rows_drawn_.size()));
    std::cout << "[ order model ] " << sequences_ << " sequences over " << rows_drawn_.size() << " rows and methods\n";
  }

  fs::path root_;
  std::unique_ptr<qel::testing::Nginx> nginx_;
  std::unique_ptr<qel::testing::FakeModelHub> hub_;
  Program one_, all_;
  Json thread_shape_;
  fs::path imports_;
  qel::testing::BuiltLlamaServer built_;
  std::map<std::string, Maker, std::less<>> application_, bridge_;
  int sequences_ = 0;
  std::set<std::string> rows_drawn_;
  std::vector<Hold> holds_;  // of the sequence under way
};

#if QEL_ORDER_PROPERTY_REAL_LLAMA
// The same model with the real llama-server serving the model choices, chats, summaries and
// agent instructions.
using OrderPropertyLlamaProgram = OrderPropertyProgram;
TEST_F(OrderPropertyLlamaProgram, BackToBackEndsAsOneAtATime) { run_from_env(); }
#else
// The generator covers both tables: a row without an argument maker, or a maker of no row, fails;
// so does a parameter of a row whose name the pool does not know, and a method of the dashboard's
// table whose request the drawn fields do not read.
TEST_F(OrderPropertyProgram, EveryRowHasAnArgumentMaker) {
  const auto application = application_makers();
  const auto bridge = bridge_makers();
  std::set<std::string> rows;
  for (const commands::Command& c : type_bindings::commands()) {
    const std::string name(c.name());
    rows.insert(name);
    EXPECT_TRUE(application.contains(name)) << "the row " << name << " has no argument maker";
    if (name == "extension_invoke") continue;
    for (const commands::Parameter& p : c.params) {
      if (p.injected != InjectedKind::None) continue;
      std::mt19937 rng(1);
      Draw d(rng);
      EXPECT_TRUE(param_value(c, p, d, Json::object(), "http://127.0.0.1:1").has_value())
          << "the pool has no value for " << name << "." << p.name;
    }
  }
  for (const auto& [name, maker] : application) EXPECT_TRUE(rows.contains(name)) << "the maker " << name << " has no row";
  std::set<std::string> bridge_rows;
  for (const auto& row : extensions::commands::dispatch::bridge_commands()) {
    bridge_rows.insert(std::string(row.name));
    EXPECT_TRUE(bridge.contains(row.name)) << "the bridge row " << row.name << " has no argument maker";
  }
  for (const auto& [name, maker] : bridge) EXPECT_TRUE(bridge_rows.contains(name)) << "the bridge maker " << name << " has no row";
  // Every method's drawn request reads as its message.
  std::mt19937 rng(7);
  Draw d(rng);
  for (const qel_dashboard::MethodInfo& method : qel_dashboard::service_methods()) {
    for (int i = 0; i < 5; ++i) {
      std::unique_ptr<google::protobuf::Message> message(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(method.request)->New());
      const std::string text = grpc_request(method.request, d, 0).dump();
      EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text, message.get()).ok()) << method.name << ": " << text;
    }
  }
  EXPECT_EQ(rows.size(), type_bindings::command_table().size());
}

TEST_F(OrderPropertyProgram, BackToBackEndsAsOneAtATime) { run_from_env(); }

// The sequences the random model once found ending otherwise back to back.
TEST_F(OrderPropertyProgram, KeptCasesEndAsOneAtATime) {
  start_both();
  if (HasFatalFailure()) return;
  auto thread = [&](const std::string& id, const std::string& title) { return thread_record(thread_shape_, id, title); };
  auto plain = [](const std::string& cmd, Json args = Json::object()) { return Call{cmd, std::move(args), cmd}; };
  // A listing of some hundred kilobytes, streamed from the database as its answer goes out, then
  // writes of its members in two spellings: the listing shows the threads as they were before them.
  std::vector<Call> listing;
  for (int t = 3; t < 7; ++t) {
    Json big = thread("p" + std::to_string(t), "big");
    big["messages"] = Json::array(
        {{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"content", std::string(100 << 10, 'a' + t)}}})}}});
    listing.push_back(plain("update_thread", {{"thread", big}}));
  }
  for (const Call& c : std::vector<Call>{plain("update_thread", {{"thread", thread(" p2", "t37")}}), plain("get_thread_list"),
                                         plain("update_thread", {{"thread", thread(" p2", "t20")}}),
                                         plain("update_thread", {{"thread", thread("thread:p2", "t23")}})}) {
    listing.push_back(c);
  }
  // Calls the shell's thread answers in place, read with the others: the listing's answer goes out
  // only once they are taken up, while the writes after it run.
  for (int i = 0; i < 60; ++i) listing.push_back(plain("is_debug_mode"));
  listing.push_back(plain("get_thread_list"));
  const std::string www = nginx_->base_url();
  const std::vector<std::vector<Call>> cases = {
      listing,
      // A session of a sync, then the removal of all data: the session's file is not there after
      // the removal's answer, and the removal removes the whole folder.
      {plain("sync_downloadable_models",
             {{"models", Json::array({{{"normalHttp", {{"url", www + "/f1.bin"}, {"outputFile", "m1.gguf"}, {"autoDownload", true}}}}})},
              {"isAutoDownloading", true},
              {"descriptor", {{"kind", "model"}, {"displayName", "m1"}, {"filename", "m1.gguf"}, {"modelId", "m1"},
                              {"source", "modelSelection"}}},
              {"dashboardToken", "@token"}}),
       plain("delete_all_data"), plain("read_file_bytes", {{"filePath", "@data/model/m1.gguf"}}),
       plain("list_local_models", {{"persistFolder", "model"}})},
      // A session of a sync, then a stop of its file and the listing of the sessions: the stop
      // finds the session (before its transfers start, back to back) and pauses it; the purge of
      // the models folder after it waits for the paused run to end and takes its partial file.
      {plain("sync_downloadable_models",
             {{"models", Json::array({{{"normalHttp", {{"url", www + "/f2.bin"}, {"outputFile", "m2.gguf"}, {"autoDownload", true}}}}})},
              {"isAutoDownloading", true},
              {"descriptor", {{"kind", "model"}, {"displayName", "m2"}, {"filename", "m2.gguf"}, {"modelId", "m2"},
                              {"source", "modelSelection"}}}}),
       plain("stop_download", {{"filename", "m2.gguf"}, {"deleteFile", false}}), plain("list_active_downloads"),
       plain("purge_persist_folder", {{"persistFolder", "model"}})},
      // Reads right before a removal, whose database closes once the listing is out.
      {plain("get_thread_list"), plain("get_settings"), plain("delete_all_data"),
       plain("update_thread", {{"thread", thread("p1", "after")}})},
  };
  // Cases found by the model as calls of one round.
  auto bridge = [](const std::string& command, Json args) {
    return Call{"extension_invoke", {{"extensionId", "ext"}, {"command", command}, {"args", std::move(args)}}, "bridge:" + command};
  };
  const Json tiny = {{"modelId", "tiny"}, {"modelRef", {{"localFile", {{"path", "@files/tiny.gguf"}}}}}};
  const std::vector<std::function<std::vector<Call>(int)>> round_cases = {
      // A rename of the workspace, a synchronisation, then the stored synced rows: they hold the
      // new name.
      [&](int round) {
        return std::vector<Call>{plain("rename_workspace", {{"token", "@token"}, {"workspaceId", "@ws"}, {"newName", "W" + std::to_string(round)}}),
                                 plain("get_and_sync_dashboard", {{"token", "@token"}}), plain("get_cross_dashboard_workspaces")};
      },
      // A purge of the models folder, then a read of a model file in it: the file is gone.
      [&](int) {
        return std::vector<Call>{plain("purge_persist_folder", {{"persistFolder", "model"}}),
                                 plain("extract_n_ctx_train_from_gguf_command", {{"modelPath", "@data/model/m0.gguf"}}),
                                 plain("read_file_as_base64", {{"filePath", "@data/model/m0.gguf"}})};
      },
      // The removal of all data, then a read of a model file: the file is gone.
      [&](int) {
        return std::vector<Call>{plain("delete_all_data"),
                                 plain("extract_n_ctx_train_from_gguf_command", {{"modelPath", "@data/model/m0.gguf"}}),
                                 plain("read_file_bytes", {{"filePath", "@data/model/m0.gguf"}})};
      },
      // A model choice, then the reads of the model registry, an unload and a read again: the
      // reads find the model as its load left it (the unload ends no load before them).
      [&](int) {
        return std::vector<Call>{plain("set_model_command", tiny), plain("get_llm_attributes", {{"modelId", "tiny"}}),
                                 plain("is_toolcalling_supported", {{"modelId", "tiny"}, {"thread", thread("p1", "t")}}),
                                 plain("unload_model_command", {{"modelId", "tiny"}}),
                                 plain("get_llm_attributes", {{"modelId", "tiny"}})};
      },
      // A chat turn, then the bridge's tools on the documents of the last conversation: they
      // find that conversation.
      [&](int) {
        return std::vector<Call>{plain("set_model_command", tiny),
                                 plain("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread("p1", "t")}, {"prompt", "Hi"}}),
                                 bridge("documents_in_conversation", Json::object()),
                                 bridge("read_document", {{"documentName", "n.txt"}})};
      },
      // The removal of all data, then calls on a folder and files named through a link it
      // removes: each finds the link gone.
      [&](int round) {
        const std::string name = round % 2 ? "f1.bin" : "f2.bin";
        return std::vector<Call>{
            plain("delete_all_data"), plain("list_local_models", {{"persistFolder", "lnk"}}),
            plain("read_file_bytes", {{"filePath", "@data/lnk/" + name}}),
            plain("http_download_command", {{"urlAndOutputNames", Json::array({Json::array({www + "/" + name, name})})},
                                            {"persistFolder", "lnk"}}),
            plain("read_file_as_base64", {{"filePath", "@data/lnk/" + name}}), plain("purge_persist_folder", {{"persistFolder", "lnk"}}),
            plain("list_local_models", {{"persistFolder", "lnk/"}})};
      },
      // A model choice, its unload and the reads of the model registry: they find the model as
      // the unload leaves it, however far the load had come.
      [&](int) {
        return std::vector<Call>{plain("set_model_command", tiny), plain("unload_model_command", {{"modelId", "tiny"}}),
                                 plain("get_llm_attributes", {{"modelId", "tiny"}}),
                                 plain("is_toolcalling_supported", {{"modelId", "tiny"}, {"thread", thread("p1", "t")}})};
      },
      // A model choice, a chat and agent instructions on a channel no event can be sent on, and an
      // unload: each is refused for its channel, not ended with the load the unload ends.
      [&](int) {
        return std::vector<Call>{plain("set_model_command", tiny),
                                 plain("stream_chat_command", {{"modelId", "tiny"},
                                                               {"thread", thread("p1", "t")},
                                                               {"prompt", "Hi"},
                                                               {"streamEventChannel", "has blank"}}),
                                 plain("generate_agent_instructions_command", {{"modelId", "tiny"},
                                                                               {"systemPrompt", "s"},
                                                                               {"prompt", "p"},
                                                                               {"streamEventChannel", "has blank"}}),
                                 plain("unload_model_command", {{"modelId", "tiny"}})};
      },
      // Feedback entries of one time, then their export and listings: entries of one time come
      // in an order of the store's own, which differs between the two programs.
      [&](int round) {
        auto feedback = [&](int rating, Json group) {
          return plain("create_feedback_entry", {{"token", "@token"},
                                                 {"workspaceId", "@ws"},
                                                 {"groupId", std::move(group)},
                                                 {"entry",
                                                  {{"rating", rating},
                                                   {"answerOk", "yes"},
                                                   {"timestamp", 1700000000 + round % 2},
                                                   {"thread", Json::array({{{"role", "user"}, {"message", "hi"}}})},
                                                   {"workspaceId", "@ws"}}}});
        };
        return std::vector<Call>{
            feedback(-1, nullptr),
            feedback(1, nullptr),
            feedback(0, "@group"),
            plain("export_feedback_json",
                  {{"token", "@token"}, {"workspaceId", "@ws"}, {"outputPath", "@data/dla/fb.json"}}),
            plain("get_dashboard_feedback", {{"token", "@token"}, {"workspaceId", "@ws"}}),
            Call{"grpc:GetFeedbackEntries", {{"workspace_id", "@ws"}}, "grpc:GetFeedbackEntries"}};
      },
  };
  int index = 0;
  auto run_case = [&](const std::function<std::vector<Call>(int)>& calls_of) {
    for (int round = 0; round < 5; ++round) {
      if (!run_sequence(calls_of(round), "case " + std::to_string(index) + ", round " + std::to_string(round))) {
        // Both programs afresh for the next case, as after a failed seed.
        if (HasFatalFailure()) return;
        set_up_afresh();
        break;
      }
    }
    ++index;
  };
  for (const std::vector<Call>& calls : cases) {
    run_case([&](int) { return calls; });
    if (HasFatalFailure()) return;
  }
  for (const auto& calls_of : round_cases) {
    run_case(calls_of);
    if (HasFatalFailure()) return;
  }
  restart_both();
  if (!HasFatalFailure()) {
    const Json expected = state(one_), got = state(all_);
    EXPECT_TRUE(got == expected) << "after a restart: " << Json::diff(expected, got).dump().substr(0, 3000);
  }
  finish(one_);
  finish(all_);
}
#endif

}  // namespace
}  // namespace qel::app
