// The small records and checks of the start-up subsystem: settings and tool switches, token
// expiry, the monitored state, the compact form, the log buffer, language detection, the GGUF
// context length and the earlier storage engine's leftovers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/compact.h"
#include "common/encoding.h"
#include "src/commands/jwt_expiry.h"
#include "src/commands/settings_records.h"
#include "src/db/main_database.h"
#include "src/model_engine/language.h"
#include "src/model_engine/loading_status.h"
#include "src/utils/app_utils.h"
#include "src/utils/log_buffer.h"
#include "src/utils/monitored_state.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The process id in the name keeps test processes that run at the same time apart. A folder left
// under the same name is wiped first, so asking twice for one name in a process empties the first
// folder. The caller removes it when done.
fs::path temp_dir(std::string_view name) {
  auto dir = fs::temp_directory_path() / ("qel-" + std::string(name) + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(SettingsRecord, KeepsAnyJsonValue) {
  using commands::Settings;
  // The values range from null to a mixed array because the field holds whatever JSON it is given,
  // null included, which must not be taken for a missing field. The id added before reading back
  // stands beside `json` and must not leak into the value.
  for (json value : {json(nullptr), json::object(), json{{"theme", "dark"}}, json("text"), json(5), json::array({1, "a"})}) {
    docdb::Value stored = Settings{value}.into_value().value();
    EXPECT_EQ(docdb::to_json(stored), (json{{"json", value}}));
    docdb::Object with_id = stored.as_object();
    with_id["id"] = docdb::RecordId{"settings", "settings"};
    EXPECT_EQ(Settings::from_value(with_id).value().json, value);
  }
  // An array is read by position, so its first element becomes `json`. An object is read by field
  // name and says which one is missing, while a bare number fits neither form and the error names
  // the struct instead.
  EXPECT_EQ(Settings::from_value(docdb::Array{"x"}).value().json, "x");
  EXPECT_EQ(Settings::from_value(docdb::Object{{"other", 1}}).error().message, "missing field `json`");
  EXPECT_TRUE(Settings::from_value(docdb::Value(5)).error().message.find("struct Settings") != std::string::npos);
}

TEST(BuiltinToolsRecord, ReadsBooleansByToolId) {
  using commands::BuiltinToolsEnabledState;
  BuiltinToolsEnabledState state{{{"calculator", true}, {"web_search", false}}};
  docdb::Value stored = state.into_value();
  EXPECT_EQ(docdb::to_json(stored), (json{{"enabled_states", {{"calculator", true}, {"web_search", false}}}}));
  EXPECT_EQ(BuiltinToolsEnabledState::from_value(stored).value().enabled_states, state.enabled_states);
  EXPECT_TRUE(BuiltinToolsEnabledState::from_value(docdb::Object{{"enabled_states", docdb::Object{}}})
                  .value()
                  .enabled_states.empty());
  const std::string prefix = "Failed to deserialize field 'enabled_states' on type 'BuiltinToolsEnabledState': ";
  // A value that is no boolean, an absent field and an array in place of the map are all faults of
  // the one field, so the three messages share the prefix that names it.
  for (docdb::Value bad : {docdb::Value(docdb::Object{{"enabled_states", docdb::Object{{"calculator", "yes"}}}}),
                           docdb::Value(docdb::Object{{"id", 1}}),
                           docdb::Value(docdb::Object{{"enabled_states", docdb::Array{}}})}) {
    auto read = BuiltinToolsEnabledState::from_value(bad);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().message.starts_with(prefix)) << read.error().message;
  }
  // A number fails before any field is looked up, so its message must not carry the field's
  // prefix.
  auto not_object = BuiltinToolsEnabledState::from_value(docdb::Value(5));
  ASSERT_FALSE(not_object.ok());
  EXPECT_FALSE(not_object.error().message.starts_with(prefix));
}

// Only the payload is encoded here. Header and signature go in exactly as given, which lets a test
// leave them empty and show that neither is looked at.
std::string token_with(const std::string& payload, std::string header = "eyJhbGciOiJIUzI1NiJ9", std::string sig = "c2ln") {
  std::string body = encoding::base64url_encode(std::string_view(payload));
  return header + "." + body + "." + sig;
}

TEST(JwtNeedsRefresh, OnlyTheExpiryClaimCounts) {
  const uint64_t now = 1'700'000'000;
  // Fixes the clock at `now`, so the limits below are exact and don't depend on when the test
  // runs.
  auto at = [&](const std::string& token) { return commands::jwt_needs_refresh_at(token, Result<uint64_t>(now)); };
  auto exp = [](uint64_t e) { return "{\"exp\":" + std::to_string(e) + "}"; };
  // A token must be renewed once an hour or less is left: 3600 seconds ahead still asks for a
  // refresh, 3601 does not.
  EXPECT_TRUE(at(token_with(exp(now + 3600))));
  EXPECT_FALSE(at(token_with(exp(now + 3601))));
  // The largest 64-bit expiry must count as far off. A check that added to it would wrap round to
  // a small number and answer the opposite.
  EXPECT_FALSE(at(token_with(exp(UINT64_MAX))));
  EXPECT_TRUE(at(token_with(exp(now))));
  EXPECT_TRUE(at(token_with(exp(now - 10))));
  EXPECT_FALSE(at(token_with(exp(now + 7200), "", "")));  // empty header and signature
  const std::string far = exp(now + 7200);
  struct Case {
    std::string token;
  };
  // Whatever cannot be read as an expiry asks for a refresh. The list covers a wrong number of
  // parts (a trailing dot makes a fourth), padding, a bad character, an empty payload, and an
  // `exp` that is missing or no unsigned 64-bit integer; 18446744073709551616 is one more than
  // fits. Several use the far expiry, so only the token's shape can make them fail.
  for (const std::string& token : {
           std::string(""), std::string("abc"), std::string("a.") + encoding::base64url_encode(std::string_view(far)),
           token_with(far) + ".", std::string("a.") + encoding::base64url_encode(std::string_view(far)) + "==.s", std::string("a..b"), token_with("{\"exp\":1.0e12}"),
           token_with("{\"exp\":99999999999.5}"), token_with("{\"exp\":\"99999999999\"}"), token_with("[1]"),
           token_with("{\"exp\":-1}"), token_with("{\"exp\":null}"), token_with("{\"exp\":18446744073709551616}"),
           token_with("{}"), token_with("not json"), std::string("a.b*c.d")}) {
    EXPECT_TRUE(at(token)) << token;
  }
  // With no clock reading the answer is a refresh as well, even though this token has two hours
  // left.
  EXPECT_TRUE(commands::jwt_needs_refresh_at(token_with(far), Result<uint64_t>(Err("clock before the epoch"))));
  // This form takes no time, so the token has the latest expiry there can be and the result holds
  // on whatever day the test runs.
  EXPECT_FALSE(commands::jwt_needs_refresh(token_with(exp(UINT64_MAX))));
}

TEST(MonitoredState, AnnouncesRealChangesOnly) {
  using namespace model_engine;
  utils::MonitoredState<LoadingStatus> state{Unloaded{}};
  auto watcher = state.subscribe();
  // Six values are set, but two equal the one before, so four are announced. The payload is part
  // of the comparison: Loading 10 to 20 and Failed "a" to "b" are changes though the variant stays
  // the same.
  for (LoadingStatus s : {LoadingStatus(Loading{10}), LoadingStatus(Loading{10}), LoadingStatus(Loading{20}),
                          LoadingStatus(Failed{"a"}), LoadingStatus(Failed{"a"}), LoadingStatus(Failed{"b"})}) {
    state.set(s);
  }
  std::vector<LoadingStatus> seen;
  while (auto v = watcher.try_recv()) {
    if (!v.ok()) break;
    seen.push_back(*v);
  }
  EXPECT_EQ(seen, (std::vector<LoadingStatus>{Loading{10}, Loading{20}, Failed{"a"}, Failed{"b"}}));
  EXPECT_EQ(state.get(), LoadingStatus(Failed{"b"}));

  // A late watcher sees only later changes; one that falls 17 behind misses the oldest.
  auto late = state.subscribe();
  for (uint8_t i = 1; i <= 17; ++i) state.set(Loading{i});
  // The loss is reported once, as an error in place of a value, with the number missed. Of 17
  // changes the watcher's queue kept 16, so the count is 1 and the reads after it give 2 to 17 in
  // order.
  auto first = late.try_recv();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(rt::is_lagged(first.error()));
  EXPECT_EQ(rt::lagged_count(first.error()), 1u);
  for (uint8_t i = 2; i <= 17; ++i) EXPECT_EQ(late.try_recv().value(), LoadingStatus(Loading{i}));

  EXPECT_EQ(to_status_string(Loading{40}), "loading");
  EXPECT_EQ(to_status_string(Failed{"x"}), "failed");
  EXPECT_EQ(debug_form(ModelStatusEvent{"m", Loading{40}}), R"(ModelStatusEvent { model_id: "m", status: Loading { status_pct: 40 } })");
  EXPECT_EQ(serialize(LlmAttribute::SwitchableThinking), "switchableThinking");
}

TEST(CompactForm, VarintsTextsAndTheirFaults) {
  compact::Bytes out;
  for (uint64_t v : {0ull, 127ull, 128ull, 200ull, 16384ull}) compact::write_varint(out, v);
  // Seven bits go in each byte, lowest first, and the top bit says that more follow. So 200 is 72
  // + 1 * 128, written 0xC8 (72 with the top bit) and 0x01, and 16384 is the first of these to
  // need three bytes.
  EXPECT_EQ(out, (compact::Bytes{0x00, 0x7F, 0x80, 0x01, 0xC8, 0x01, 0x80, 0x80, 0x01}));
  using E = compact::CompactError;
  struct Case {
    compact::Bytes bytes;
    std::optional<E> error;
  };
  // A text is a varint length and then that many bytes. 0xC8 0x01 promises 200 bytes where one
  // follows; 0xC3 opens a two-byte character that 0x28 cannot continue. In the last case nine
  // bytes already carry 63 bits, so the tenth may add only one, and 0x02 would be a 65th.
  const Case texts[] = {
      {{}, E::UnexpectedEnd},
      {{0xC8, 0x01, 'a'}, E::UnexpectedEnd},
      {{0x02, 0xC3, 0x28}, E::BadUtf8},
      {{0x80, 0x00}, std::nullopt},  // a longer form of 0
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, E::BadVarint},
  };
  for (const Case& c : texts) {
    compact::Cursor cursor(c.bytes.data(), c.bytes.size());
    auto text = cursor.read_text();
    if (c.error) {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error(), *c.error);
    } else {
      EXPECT_TRUE(text.ok());
    }
  }
  // A variant index has 32 bits: four bytes carry 28, so the fifth may hold at most 0x0F, and 0x10
  // overflows. Both numbers are read through one cursor, so the first read must take exactly five
  // bytes for the second to start in the right place.
  compact::Bytes index = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x10};
  compact::Cursor c(index.data(), index.size());
  EXPECT_EQ(c.read_variant_index().value(), 0xFFFFFFFFu);
  EXPECT_EQ(c.read_variant_index().error(), E::BadVarint);
  // 2 is neither of the two values a flag may have. Each reader gets a cursor of its own, since a
  // read moves it on, and each reports its own error.
  compact::Bytes flags = {0x02};
  EXPECT_EQ(compact::Cursor(flags.data(), 1).read_bool().error(), E::BadBool);
  EXPECT_EQ(compact::Cursor(flags.data(), 1).read_option_tag().error(), E::BadOption);
  EXPECT_EQ(compact::message(E::UnexpectedEnd), "Hit the end of buffer, expected more data");
}

TEST(LogBuffer, RendersEntriesWithTheirMetadata) {
  // The buffer is shared by the whole process, so entries that other tests pushed have to go
  // before the rendered text can be compared.
  log_buffer::clear_entries();
  EXPECT_EQ(log_buffer::render_text(), "");
  log_buffer::push_entry("first\nsecond line", json::array({1}));
  log_buffer::push_entry("Page loaded", json{{"page", "chat"}, {"side", "js"}});
  std::string text = log_buffer::render_text();
  // The timestamp is put into the metadata. An object keeps its own keys beside it, but the array
  // `[1]` has no place for a key and is replaced by an object with the timestamp alone.
  std::regex shape(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] first\nsecond line\n  Metadata: \{"timestamp":"[^"]+\+00:00"\}\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Page loaded\n  Metadata: \{"page":"chat","side":"js","timestamp":"[^"]+"\}\n)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;

  std::string digest = log_buffer::short_digest("report.pdf");
  EXPECT_TRUE(std::regex_match(digest, std::regex("[0-9a-f]{8}")));
  log_buffer::clear_entries();
  // Clearing the entries must not change the digest, so that one file name can be recognised
  // across log lines written before and after.
  EXPECT_EQ(log_buffer::short_digest("report.pdf"), digest);
  EXPECT_NE(log_buffer::short_digest("other.pdf"), digest);
  EXPECT_EQ(log_buffer::render_text(), "");
}

static std::string detect_name(std::string_view text) {
  return std::string(commands::language_name(commands::detect_text_language(text)));
}

TEST(DetectLanguage, NamesOneOfThreeAndEnglishWhenUndecided) {
  EXPECT_EQ(detect_name(""), "English");
  EXPECT_EQ(detect_name("The weather is lovely today and we are going for a long walk in the park."),
            "English");
  EXPECT_EQ(detect_name(
                "Vandaag is het mooi weer en we gaan een lange wandeling maken door het park met de hond."),
            "Dutch");
  EXPECT_EQ(detect_name(
                "Oggi il tempo è bellissimo e andiamo a fare una lunga passeggiata nel parco con il cane."),
            "Italian");
}

// A GGUF header and metadata pairs, little-endian.
struct Gguf {
  // Holds only the metadata pairs. The header needs their final count and is therefore put in
  // front by `write`.
  std::string bytes;
  uint64_t pairs = 0;
  template <class T>
  void put(T v) {
    // Copies the value's memory as it lies, so the bytes are little-endian on a little-endian
    // machine.
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // Writes the name's length, the name and the value type, and counts the pair. The caller must
  // put a value of that type straight after, or the reader would take the next key for it.
  void key(std::string_view k, uint32_t type) {
    put<uint64_t>(k.size());
    bytes += k;
    put(type);
    ++pairs;
  }
  // The header is 24 bytes: magic 4, version 4, tensor count 8 and pair count 8. The stream is a
  // temporary that closes at the end of its statement, so the file is complete when the path is
  // returned.
  fs::path write(const fs::path& p) const {
    std::string out = "GGUF";
    uint32_t version = 3;
    uint64_t tensors = 0;
    out.append(reinterpret_cast<const char*>(&version), 4);
    out.append(reinterpret_cast<const char*>(&tensors), 8);
    out.append(reinterpret_cast<const char*>(&pairs), 8);
    std::ofstream(p, std::ios::binary) << out << bytes;
    return p;
  }
};

TEST(GgufContextLength, FirstMatchingKeyOfAnIntegerType) {
  fs::path dir = temp_dir("gguf");
  Gguf g;
  // A string and an array of strings come first, so the reader must step over values of varying
  // length correctly to reach the integer keys.
  g.key("general.name", 8);
  g.put<uint64_t>(3);
  g.bytes += "abc";
  g.key("tokenizer.list", 9);
  g.put<uint32_t>(8);
  g.put<uint64_t>(1);
  g.put<uint64_t>(1);
  g.bytes += "x";
  // Both this name and the next end in `context_length`, and the one that stands first in the file
  // wins: 4096, not 131072.
  g.key("rope.scaling.original_context_length", 4);
  g.put<uint32_t>(4096);
  g.key("llama.context_length", 4);
  g.put<uint32_t>(131072);
  EXPECT_EQ(utils::extract_n_ctx_train_from_gguf(g.write(dir / "a.gguf")), 4096u);

  Gguf f;
  // The name matches, but a float is not accepted, even one with a whole value.
  f.key("llama.context_length", 6);
  f.put<float>(2048.0f);
  EXPECT_EQ(utils::extract_n_ctx_train_from_gguf(f.write(dir / "f.gguf")), std::nullopt);
  Gguf exact;
  // The bare name matches without a prefix, and a signed type is fine as long as the value is not
  // negative; the -1 below gives nothing.
  exact.key("context_length", 11);
  exact.put<int64_t>(512);
  EXPECT_EQ(utils::extract_n_ctx_train_from_gguf(exact.write(dir / "e.gguf")), 512u);
  Gguf negative;
  negative.key("x.context_length", 5);
  negative.put<int32_t>(-1);
  EXPECT_EQ(utils::extract_n_ctx_train_from_gguf(negative.write(dir / "n.gguf")), std::nullopt);
  Gguf boolean;
  boolean.key("llama.context_length", 7);
  boolean.put<uint8_t>(1);
  EXPECT_EQ(utils::extract_n_ctx_train_from_gguf(boolean.write(dir / "b.gguf")), std::nullopt);
  // The eight-byte value loses three bytes while the header still announces one pair, so the
  // reader runs out of file and must answer nothing rather than a number made from five bytes.
  Gguf cut = exact;
  cut.bytes.resize(cut.bytes.size() - 3);
  EXPECT_EQ(utils::extract_n_ctx_train_from_gguf(cut.write(dir / "c.gguf")), std::nullopt);
  Gguf none;
  EXPECT_EQ(utils::extract_n_ctx_train_from_gguf(none.write(dir / "z.gguf")), std::nullopt);
  // 23 bytes is one short of the header.
  std::ofstream(dir / "short.gguf") << std::string(23, 'x');
  EXPECT_EQ(utils::extract_n_ctx_train_from_gguf(dir / "short.gguf"), std::nullopt);
  EXPECT_EQ(utils::extract_n_ctx_train_from_gguf(dir / "missing.gguf"), std::nullopt);
  fs::remove_all(dir);
}

TEST(AppUtils, DownloadPathsAndTaggedKeys) {
  EXPECT_EQ(utils::partial_download_path("models/qwen.gguf"), fs::path("models/qwen.gguf.QelTarvelDownload"));
  // The byte 0xFF never occurs in UTF-8, so the whole file name, extension included, gives way to
  // `unknown`; the folder stays.
  EXPECT_EQ(utils::partial_download_path("models/\xff.gguf"), fs::path("models/unknown.QelTarvelDownload"));
  auto e = utils::create_temp_error("/m/a.part", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(e.text(), "Failed to create temporary file: /m/a.part");
  EXPECT_EQ(e.cause, std::errc::permission_denied);
  // `String` is preferred, but only when it holds text. Here it is a number, so `string` is used;
  // in the next line both are texts and `String` wins.
  EXPECT_EQ(utils::string_from_tagged_value(json{{"String", 5}, {"string", "k"}}), "k");
  EXPECT_EQ(utils::string_from_tagged_value(json{{"String", "K"}, {"string", "k"}}), "K");
  EXPECT_EQ(utils::string_from_tagged_value(json("plain")), "plain");
  EXPECT_EQ(utils::string_from_tagged_value(json(42)), std::nullopt);
  EXPECT_EQ(utils::text_pairs_json({{"a", "b"}}), json::array({json::array({"a", "b"})}));
}

TEST(LegacyStore, NamesOfTheEarlierEngineOnly) {
  fs::path dir = temp_dir("legacy");
  EXPECT_FALSE(has_legacy_rocksdb_data(dir / "missing").value());
  EXPECT_TRUE(remove_legacy_rocksdb_data(dir / "missing").ok());
  // Near misses: names in the wrong case, and names that merely begin with LOG. None may count, or
  // a folder without the earlier engine's data would be refused.
  for (const char* name : {"current", "000005.SST", "docdb.sqlite3", "lock", "LOGO.png", "LOGBOOK", "LOG.txt"}) {
    std::ofstream(dir / name) << "x";
  }
  EXPECT_FALSE(has_legacy_rocksdb_data(dir).value());
  EXPECT_TRUE(ensure_no_legacy_rocksdb_data(dir).ok());
  // Each name is tried alone in a fresh `case` folder, so one such file is enough to be
  // recognised. Removal takes the folder away, which lets the next turn create it again.
  for (const char* name : {"CURRENT", "000005.sst", "MANIFEST-000001", "OPTIONS-7", "LOG", "LOG.old.1"}) {
    fs::path sub = dir / "case";
    fs::create_directories(sub);
    std::ofstream(sub / name) << "x";
    EXPECT_TRUE(has_legacy_rocksdb_data(sub).value()) << name;
    EXPECT_FALSE(ensure_no_legacy_rocksdb_data(sub).ok());
    EXPECT_TRUE(remove_legacy_rocksdb_data(sub).ok());
    EXPECT_FALSE(fs::exists(sub)) << name;
  }
  // Each folder was kept aside, beside itself under a dated name of its own, with what it held.
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string kept = entry.path().filename().string();
    if (!kept.starts_with("case.set-aside-")) continue;
    ++aside;
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.path()), fs::directory_iterator()), 1) << kept;
  }
  // One for each of the six names, so no folder set aside replaced an earlier one, although all
  // came from the same path in quick succession.
  EXPECT_EQ(aside, 6);
  fs::remove_all(dir);
}

// The schema request opens a store on which the definitions hold, and runs again on a second start.
TEST(MainDatabase, SchemaHoldsAndRunsAgainOnASecondStart) {
  fs::path dir = temp_dir("maindb");
  for (int start = 0; start < 2; ++start) {
    auto db = open_main_database(dir / "main_db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto wrong = db->query("CREATE text_embedding_chunk:c CONTENT {embedding: [1.0, 2.0]};");
    // The request as a whole succeeds even when a statement in it fails; each statement has its
    // own answer, and the refusal is found there.
    ASSERT_TRUE(wrong.ok());
    ASSERT_FALSE((*wrong)[0].ok());
    EXPECT_EQ((*wrong)[0].error().message, "Incorrect vector dimension (2). Expected a vector of 768 dimension.");
    // The second CREATE repeats the id. Only its answer is checked, because on the second start
    // the record may already be there for the first one too.
    auto thread = db->query("CREATE thread:a CONTENT {timestamp_created: 1}; CREATE thread:a CONTENT {};");
    ASSERT_TRUE(thread.ok());
    EXPECT_EQ(thread->size(), 2u);
    EXPECT_FALSE((*thread)[1].ok());
    auto plan = db->explain("SELECT * FROM thread WHERE timestamp_created > 0 ORDER BY timestamp_created");
    ASSERT_TRUE(plan.ok());
    EXPECT_NE(plan->find("USING INDEX"), std::string::npos) << *plan;
    // The document store's reads by file name and the thread list's order are served by indexes.
    for (const char* read : {"SELECT fileName, content, seq FROM text_embedding_chunk WHERE fileName IN $names",
                             "SELECT content, seq FROM text_embedding_chunk WHERE fileName = $name ORDER BY seq",
                             "SELECT id, title FROM thread ORDER BY timestampCreated DESC"}) {
      // Both parameters are passed to every read, though none of the three uses more than one.
      auto used = db->explain(read, {{"names", docdb::Value(docdb::Array{docdb::Value("a.pdf")})},
                                     {"name", docdb::Value("a.pdf")}});
      ASSERT_TRUE(used.ok()) << used.error().message;
      EXPECT_NE(used->find("USING INDEX"), std::string::npos) << read << "\n" << *used;
    }
    auto storage = db->query("CREATE extension_storage CONTENT {extension_id: 5, key: 'k'};");
    ASSERT_TRUE(storage.ok());
    EXPECT_FALSE((*storage)[0].ok());
    // Reading a record that does not exist is a success with no value, not an error.
    EXPECT_TRUE(db->select({"secrets", "main"}).value().is_none());
  }
  fs::remove_all(dir);
}


// A store made when the agent table had a `created_at` index (on a field agents do not carry)
// opens with today's schema and keeps its agents; a new store has no such index.
TEST(MainDatabase, AStoreWithTheEarlierAgentIndexStillOpens) {
  fs::path dir = temp_dir("maindb-agent-index");
  {
    // Opened directly, not through `open_main_database`, so that the extra index can be defined;
    // namespace and database must then be chosen by hand. The enclosing block closes this store
    // before it is opened again below.
    auto db = docdb::Database::open(dir / "main_db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    db->use(std::string(kMainNamespace), std::string(kMainDatabase));
    const std::string earlier = std::string(kMainSchema) + "DEFINE INDEX created_at ON TABLE agent FIELDS timestamp_created;";
    auto defined = db->query(earlier);
    ASSERT_TRUE(defined.ok()) << defined.error().message;
    for (const auto& answer : *defined) EXPECT_TRUE(answer.ok()) << answer.error().message;
    ASSERT_TRUE(db->query("CREATE agent:a CONTENT {id: 'a', name: 'helper'};").ok());
    // Shows that the index is really in use beforehand. The same query is the measure for the new
    // store at the end, where it must find no index.
    auto plan = db->explain("SELECT * FROM agent WHERE timestamp_created > 0 ORDER BY timestamp_created");
    ASSERT_TRUE(plan.ok());
    EXPECT_NE(plan->find("USING INDEX"), std::string::npos) << *plan;
  }
  // The first start meets the store with the earlier index, the second one a store that today's
  // schema has already been run on.
  for (int start = 0; start < 2; ++start) {
    auto db = open_main_database(dir / "main_db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto agents = db->query("SELECT name FROM agent");
    ASSERT_TRUE(agents.ok());
    ASSERT_TRUE((*agents)[0].ok());
    EXPECT_EQ(docdb::to_json((*agents)[0].value()).dump(), R"([{"name":"helper"}])");
  }
  fs::path fresh = temp_dir("maindb-agent-fresh");
  auto db = open_main_database(fresh / "main_db");
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto plan = db->explain("SELECT * FROM agent WHERE timestamp_created > 0 ORDER BY timestamp_created");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->find("USING INDEX"), std::string::npos) << *plan;
  fs::remove_all(dir);
  fs::remove_all(fresh);
}

}  // namespace
}  // namespace qel::app
