// Document database against its peers, as interleaved rounds (rounds.h):
//
//   read_by_id          a thread record (8.4 KB) by id       raw SQLite, prepared, plus a JSON parse
//   thread_list         the 10,000 threads, six fields, newest first   raw SQLite, one json_extract of
//                                                             the five paths per row, index
//   cosine_5_documents  the retrieval statement over the 500 chunks of 5 documents out of 100,000
//                       (index on fileName)                   a C++ scan of those 500 vectors in memory,
//                                                             built -march=native
//                                                             (and, for information, raw SQLite)
//   cosine_kernel       the statement's cosine kernel over the 500 rows as the row cache keeps
//                       them (norms kept)                      a vectorised -O3 float loop, norms given
//   cosine_kernel_sqlite_rows  the SQL function's kernel, a row a call over unaligned rows
//                                                             the -O3 float loop with the row's norm
//   knn_k10, knn_k50    `embedding <|k,100|> $q` over 20,000 vectors   hnswlib's searchKnn, same graph, built
//                                                             -march=native
//   hnsw_build          inserting vectors with an HNSW index      hnswlib's addPoint alone
//   chunk_ingestion     chunk rows of 768 floats, 100 a transaction   raw SQLite, prepared inserts
//   array_rows_*        `+=`, `-=`, `IN` and a projection on a record whose array (kept as rows)
//                       holds 10,000 ids                       the same on one holding 100
//                       (member_filter: one member's entries, the member indexed, among 10,000
//                       against among 100)
//                       (held_by_many: whether a record lists an id that 10,000 records list,
//                       against one that 100 list)
//   rows_pair_lead_change  a change of the lead of a record under a pair index, its list holding
//                       1,000 / 10,000 / 100,000 ids           the same holding 100
//   rows_member_*, rows_is_empty  an indexed equality beside membership in a list kept as rows,
//                       and emptiness, over 10,000 entries   the same over 100
//
// The data is made here (fixed seeds) in DOCDB_BENCH_DIR (default: a fresh temp folder, removed at
// the end; a given folder is kept and reused by later runs). DOCDB_BENCH_BUILD sets the vectors of
// each hnsw_build round (default 10,000). Options: see rounds.h.
#include <hnswlib/hnswlib.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <random>

#include "platform/docdb/bench/float_loop.h"
#include "platform/docdb/bench/hnswlib_native_peer.h"
#include "platform/docdb/bench/rounds.h"
#include "testing/bench_help.h"
#include "platform/docdb/database.h"
#include "platform/docdb/vector_math.h"

using namespace qel::docdb;
namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 10000, kDocuments = 1000, kChunksPerDocument = 100, kDim = 768, kKnnVectors = 20000;
constexpr const char* kSimilarity =
    "SELECT fileName, content, seq, vector::similarity::cosine(embedding, $embedding) AS similarity FROM "
    "text_embedding_chunk WHERE fileName IN $allowed_documents;";
constexpr const char* kThreadList =
    "SELECT id, title, timestampCreated, timestampUpdated, parentThreadId, extensionContext FROM thread ORDER BY "
    "timestampCreated DESC";

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void check(const qel::Result<Responses>& r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message);
  for (const auto& one : *r)
    if (!one.ok()) die(std::string(what) + ": " + one.error().message);
}

// ---------------------------------------------------------------- data

std::vector<float> embedding(uint32_t seed) { return qel::bench::random_vector(seed, kDim); }
std::vector<float> chunk_embedding(int doc, int seq) { return embedding(static_cast<uint32_t>(doc * 1000 + seq)); }
std::vector<float> knn_embedding(int i) { return embedding(static_cast<uint32_t>(50'000'000 + i)); }
std::vector<float> query_embedding(int i) { return embedding(static_cast<uint32_t>(90'000'000 + i)); }

Value floats(const std::vector<float>& v) {
  Array a;
  a.reserve(v.size());
  for (float f : v) a.emplace_back(static_cast<double>(f));
  return Value(std::move(a));
}

// A vector as the vector store hands rows in: packed.
Value packed(const std::vector<float>& v) { return Value(Floats{v}); }

// Statement parameters holding one value, moved in (an initializer list would copy it).
Params one_param(const std::string& name, Value v) {
  Params p;
  p.emplace(name, std::move(v));
  return p;
}

std::string file_name(int doc) { return "doc-" + std::to_string(doc) + ".pdf"; }

// A thread as the chat stores it: about 8.4 KB, most of it the model settings' system prompt.
Object thread(int i) {
  Object o{{"id", Value("t" + std::to_string(i))},
           {"title", Value("Thread number " + std::to_string(i))},
           // Creation order differs from insertion order.
           {"timestampCreated", Value(int64_t{1700000000000} + (int64_t{i} * 7919) % kThreads)},
           {"timestampUpdated", Value(int64_t{1700000000000} + i)},
           {"workspaceId", Value(RecordId{"workspace", "w" + std::to_string(i % 100)})},
           {"groupIds", Value(Array{Value(RecordId{"group", "g" + std::to_string(i % 7)})})},
           {"modelSettings", Value(Object{{"systemPrompt", Value(std::string(7800, 'p'))},
                                          {"temperature", Value(0.7)},
                                          {"contextLength", Value(8192)}})},
           {"messages", Value(Array{Value(Object{{"role", Value("user")}, {"content", Value(std::string(300, 'm'))}}),
                                    Value(Object{{"role", Value("assistant")},
                                                 {"content", Value(std::string(300, 'a'))}})})}};
  if (i % 10 == 0) o["parentThreadId"] = Value(RecordId{"thread", "t" + std::to_string(i + 1)});
  return o;
}

Object chunk(int doc, int seq, const std::vector<float>& e) {
  return Object{{"fileName", Value(file_name(doc))},
                {"content", Value(std::string(400, static_cast<char>('a' + seq % 26)))},
                {"seq", Value(seq)},
                {"similarity", Value(0)},
                {"source", Value::null()},
                {"extensionId", Value::null()},
                {"hiddenFromDocumentList", Value::null()},
                {"embedding", packed(e)}};
}

// ---------------------------------------------------------------- raw SQLite

sqlite3* open_raw(const fs::path& file) {
  sqlite3* db = qel::bench::open_raw_sqlite(file);
  if (!db) die("cannot open " + file.string());
  return db;
}

void exec_raw(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string("raw SQLite: ") + (err ? err : sql));
}

sqlite3_stmt* prepare_raw(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(std::string("raw SQLite: ") + sqlite3_errmsg(db));
  return st;
}

std::string thread_json(const Object& t) {
  Object doc = t;
  doc.erase("id");
  return to_json(Value(doc)).dump();
}

void insert_raw_chunk(sqlite3_stmt* ins, int doc, int seq, const std::vector<float>& e) {
  const std::string name = file_name(doc);
  const std::string content(400, static_cast<char>('a' + seq % 26));
  const nlohmann::json j{{"fileName", name}, {"content", content}, {"seq", seq},
                         {"similarity", 0},  {"source", nullptr}, {"extensionId", nullptr},
                         {"hiddenFromDocumentList", nullptr}};
  const std::string text = j.dump();
  sqlite3_bind_text(ins, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(ins, 2, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(ins, 3, e.data(), static_cast<int>(e.size() * sizeof(float)), SQLITE_TRANSIENT);
  if (sqlite3_step(ins) != SQLITE_DONE) die("raw SQLite chunk insert");
  sqlite3_reset(ins);
}

// ---------------------------------------------------------------- loading

// Inserts n vectors (100 rows a statement) into `table`, which has an HNSW index.
void insert_knn_rows(Database& db, const std::string& table, int n) {
  for (int first = 0; first < n; first += 100) {
    Array rows;
    for (int i = first; i < std::min(n, first + 100); ++i)
      rows.push_back(Value(Object{{"seq", Value(i)}, {"fileName", Value(file_name(i / 100))}, {"embedding", packed(knn_embedding(i))}}));
    check(db.query("INSERT INTO " + table + " $rows RETURN NONE", one_param("rows", Value(std::move(rows)))), "knn rows");
  }
}

void load(const fs::path& dir) {
  std::printf("loading %d threads, %d chunks and %d vectors into %s ...\n", kThreads, kDocuments * kChunksPerDocument,
              kKnnVectors, dir.c_str());
  std::fflush(stdout);
  auto opened = Database::open(dir / "docdb");
  if (!opened.ok()) die(opened.error().message);
  Database db = *opened;
  db.use("qel_tarvel_local", "default");
  // The main schema's statements for these tables (the HNSW index of the chunks is left out: its
  // graph is the knn case's business, and building it for 100,000 vectors takes many minutes).
  check(db.query("DEFINE FIELD embedding ON TABLE text_embedding_chunk TYPE array<float>;"
                 "DEFINE INDEX file_name ON TABLE text_embedding_chunk FIELDS fileName;"
                 "DEFINE TABLE thread SCHEMALESS; DEFINE FIELD id ON TABLE thread TYPE string;"
                 "DEFINE INDEX unique_id ON TABLE thread FIELDS id UNIQUE;"
                 "DEFINE INDEX created_at ON TABLE thread FIELDS timestamp_created;"
                 "DEFINE INDEX updated_at ON TABLE thread FIELDS timestamp_updated;"
                 "DEFINE INDEX created_at_order ON TABLE thread FIELDS timestampCreated;"
                 "DEFINE FIELD embedding ON TABLE knn_chunk TYPE array<float>;"
                 "DEFINE INDEX knn ON knn_chunk FIELDS embedding HNSW DIMENSION 768 DIST COSINE TYPE F32 EFC 150 M 8;"),
        "schema");
  sqlite3* raw = open_raw(dir / "peer.sqlite3");
  exec_raw(raw,
           "CREATE TABLE thread (id TEXT PRIMARY KEY, doc TEXT NOT NULL);"
           "CREATE INDEX thread_created ON thread (json_extract(doc, '$.timestampCreated'));"
           "CREATE TABLE chunk (id INTEGER PRIMARY KEY, fileName TEXT NOT NULL, doc TEXT NOT NULL, embedding BLOB);"
           "CREATE INDEX chunk_file ON chunk (fileName);"
           "CREATE TABLE ingest (id INTEGER PRIMARY KEY, fileName TEXT NOT NULL, doc TEXT NOT NULL, embedding BLOB);");

  exec_raw(raw, "BEGIN");
  sqlite3_stmt* tins = prepare_raw(raw, "INSERT INTO thread (id, doc) VALUES (?1, ?2)");
  for (int batch = 0; batch < kThreads / 1000; ++batch) {
    Array rows;
    for (int i = batch * 1000; i < (batch + 1) * 1000; ++i) {
      Object t = thread(i);
      const std::string id = "t" + std::to_string(i), text = thread_json(t);
      sqlite3_bind_text(tins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(tins, 2, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(tins) != SQLITE_DONE) die("raw thread insert");
      sqlite3_reset(tins);
      rows.push_back(Value(std::move(t)));
    }
    check(db.query("INSERT INTO thread $rows RETURN NONE", {{"rows", Value(std::move(rows))}}), "threads");
  }
  sqlite3_finalize(tins);
  exec_raw(raw, "COMMIT");

  sqlite3_stmt* cins = prepare_raw(raw, "INSERT INTO chunk (fileName, doc, embedding) VALUES (?1, ?2, ?3)");
  for (int doc = 0; doc < kDocuments; ++doc) {
    Array rows;
    exec_raw(raw, "BEGIN");
    for (int c = 0; c < kChunksPerDocument; ++c) {
      const auto e = chunk_embedding(doc, c);
      insert_raw_chunk(cins, doc, c, e);
      rows.push_back(Value(chunk(doc, c, e)));
    }
    exec_raw(raw, "COMMIT");
    check(db.query("INSERT INTO text_embedding_chunk $rows RETURN NONE", one_param("rows", Value(std::move(rows)))), "chunks");
  }
  sqlite3_finalize(cins);
  sqlite3_close(raw);

  insert_knn_rows(db, "knn_chunk", kKnnVectors);
  if (auto st = db.flush_indexes(); !st.ok()) die(st.error().message);
  std::ofstream(dir / "loaded") << "1\n";
}

// ---------------------------------------------------------------- arrays kept as rows

// A write or read of the workspace whose array holds 10,000 tool ids against the same on the one
// holding 100 (200 other workspaces of 100 tools each beside them). Each round times `calls`
// statements on each side in turn; `undo` (untimed) puts the arrays back as they were, so every
// round sees the same sizes. The line printed is the median of the per-round ratios.
// Times a call on the store with 10,000 `what` against the one with 100 over the rounds (round 0
// warms up) and prints the median ratio against `goal`. Each side goes first in every other round,
// so that the store's own rhythm (its WAL checkpoints) falls on both alike.
void print_growth(const qel::bench::Options& opt, const std::string& name, const char* what, double goal,
                  const std::function<double()>& time_big, const std::function<double()>& time_small) {
  std::vector<double> tb, ts, ratios;
  for (int r = 0; r <= opt.rounds; ++r) {
    double b = 0, sm = 0;
    if (r % 2) {
      b = time_big();
      sm = time_small();
    } else {
      sm = time_small();
      b = time_big();
    }
    if (r == 0) continue;
    tb.push_back(b);
    ts.push_back(sm);
    ratios.push_back(b / sm);
  }
  const double ratio = qel::bench::median(ratios);
  std::printf("%s: 10000 / 100 %s = %.2f   (10000: %.1f us, 100: %.1f us, median of %d rounds)  [goal <= %.1f %s]\n",
              name.c_str(), what, ratio, qel::bench::median(tb) * 1e6, qel::bench::median(ts) * 1e6, opt.rounds,
              goal, ratio <= goal ? "met" : "NOT met");
  std::fflush(stdout);
}

void array_rows_cases(const qel::bench::Options& opt, const fs::path& folder) {
  const std::vector<std::string> names = {"array_rows_add",
                                          "array_rows_remove",
                                          "array_rows_in",
                                          "array_rows_projection",
                                          "array_rows_held_by_many",
                                          "array_rows_member_filter",
                                          "array_rows_whole_update",
                                          "array_rows_whole_select",
                                          "array_rows_whole_add_statement"};
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return qel::bench::wanted(opt, n); }))
    return;
  fs::remove_all(folder);
  auto opened = Database::open(folder);
  if (!opened.ok()) die(opened.error().message);
  Database db = *opened;
  db.use("bench", "rows");
  check(db.query("DEFINE FIELD tools ON TABLE workspace TYPE array AS ROWS; "
                 "DEFINE FIELD grants ON TABLE group TYPE array AS ROWS; "
                 "DEFINE INDEX group_grants_user ON TABLE group FIELDS grants.user"),
        "rows schema");
  auto tools = [](const std::string& w, int n) {
    Array a;
    for (int i = 0; i < n; ++i) a.emplace_back(RecordId{"tool", w + "-" + std::to_string(i)});
    return Value(std::move(a));
  };
  // One entry per user, as a group's member permissions hold them.
  auto grants = [](const std::string& w, int n) {
    Array a;
    for (int i = 0; i < n; ++i)
      a.emplace_back(Object{{"user", Value(RecordId{"user", w + "-" + std::to_string(i)})},
                            {"keys", Value(Array{Value("invite_users")})}});
    return Value(std::move(a));
  };
  auto make = [&](const std::string& w, int n) {
    check(
        db.query("CREATE type::thing('workspace', $w) CONTENT {name: $w, owner: 'someone', tools: $tools} RETURN NONE; "
                 "CREATE type::thing('group', $w) CONTENT {name: $w, grants: $grants} RETURN NONE",
                 {{"w", Value(w)}, {"tools", tools(w, n)}, {"grants", grants(w, n)}}),
        "rows data");
  };
  make("big", 10000);
  make("small", 100);
  for (int i = 0; i < 200; ++i) make("other" + std::to_string(i), 100);
  // One member held by the lists of 10,000 records (big among them), another by 100 (small among them).
  check(db.query("DEFINE FIELD members ON TABLE workspace TYPE array AS ROWS"), "rows schema");
  auto hold = [&](const std::string& w, const char* member, bool create) {
    check(db.query(std::string(create ? "CREATE" : "UPDATE") +
                       " type::thing('workspace', $w) SET members = [type::thing('user', $m)] RETURN NONE",
                   {{"w", Value(w)}, {"m", Value(member)}}),
          "rows data");
  };
  hold("big", "many", false);
  hold("small", "few", false);
  for (int i = 1; i < 10000; ++i) hold("holder-many-" + std::to_string(i), "many", true);
  for (int i = 1; i < 100; ++i) hold("holder-few-" + std::to_string(i), "few", true);
  const Value big(RecordId{"workspace", "big"}), small(RecordId{"workspace", "small"});
  constexpr int kCalls = 200;
  auto fresh = [](const Value& w, int i) {
    return Value(RecordId{"tool", "new-" + w.as_record_id().key + "-" + std::to_string(i)});
  };
  auto run = [&](const char* text, const Value& w, const std::function<Value(int)>& id) {
    for (int i = 0; i < kCalls; ++i) check(db.query(text, {{"w", w}, {"id", id(i)}}), text);
  };
  const char* add = "UPDATE workspace SET tools += $id WHERE id = $w RETURN NONE";
  const char* remove = "UPDATE workspace SET tools -= $id WHERE id = $w RETURN NONE";
  struct Case {
    std::string name;
    std::function<void(const Value&)> before, timed, after;
  };
  const std::vector<Case> cases = {
      {names[0], [](const Value&) {}, [&](const Value& w) { run(add, w, [&](int i) { return fresh(w, i); }); },
       [&](const Value& w) { run(remove, w, [&](int i) { return fresh(w, i); }); }},
      {names[1], [&](const Value& w) { run(add, w, [&](int i) { return fresh(w, i); }); },
       [&](const Value& w) { run(remove, w, [&](int i) { return fresh(w, i); }); }, [](const Value&) {}},
      {names[2], [](const Value&) {},
       [&](const Value& w) {
         // Which workspaces hold one of its tools (the dashboard's check before a removal), and
         // whether this one does.
         const std::string key = w.as_record_id().key;
         run("SELECT id FROM workspace WHERE $id IN tools", w, [&](int i) {
           return Value(RecordId{"tool", key + "-" + std::to_string(i * 37 % 100)});
         });
         run("SELECT id FROM workspace WHERE id = $w AND $id IN tools", w, [&](int i) {
           return Value(RecordId{"tool", key + "-" + std::to_string(i * 41 % 100)});
         });
       },
       [](const Value&) {}},
      {names[3], [](const Value&) {},
       [&](const Value& w) {
         run("SELECT id, name, owner FROM workspace WHERE id = $w", w, [](int) { return Value(); });
       },
       [](const Value&) {}},
      {names[4], [](const Value&) {},
       [&](const Value& w) {
         // Whether this workspace lists a member whom 10,000 (or 100) workspaces list (a
         // permission check of one who owns many).
         const Value member(RecordId{"user", w == big ? "many" : "few"});
         run("SELECT id FROM workspace WHERE id = $w AND $id IN members", w, [&](int) { return member; });
       },
       [](const Value&) {}},
      {names[5], [](const Value&) {},
       [&](const Value& w) {
         // One user's entries, as a member's group permissions are read before they are replaced.
         const std::string key = w.as_record_id().key;
         const Value group(RecordId{"group", key});
         const char* text = "SELECT id, grants[WHERE user = $id] AS held FROM group WHERE id = $g AND "
                            "array::len(grants[WHERE user = $id]) > 0";
         for (int i = 0; i < kCalls; ++i) {
           const Value user(RecordId{"user", key + "-" + std::to_string(i * 37 % 100)});
           check(db.query(text, {{"g", group}, {"id", user}}), text);
         }
       },
       [](const Value&) {}},
  };
  for (const Case& c : cases) {
    if (!qel::bench::wanted(opt, c.name)) continue;
    auto time = [&](const Value& w) {
      c.before(w);
      const double t = qel::bench::seconds_of([&] { c.timed(w); }) / kCalls;
      c.after(w);
      return t;
    };
    print_growth(opt, c.name, "elements", 1.3, [&] { return time(big); }, [&] { return time(small); });
  }
  // For information: callers that read the whole record and write it back, against the same on a
  // table that keeps the array in its document.
  if (qel::bench::wanted(opt, "array_rows_whole_update") || qel::bench::wanted(opt, "array_rows_whole_select") ||
      qel::bench::wanted(opt, "array_rows_whole_add_statement")) {
    Database plain = db;
    plain.use("bench", "plain");
    check(plain.query("CREATE workspace:big CONTENT {name: 'big', owner: 'someone', tools: $tools} RETURN NONE",
                      {{"tools", tools("big", 10000)}}),
          "plain data");
    const RecordId id{"workspace", "big"};
    int n = 0;
    auto append = [&](Database& on) {
      auto rec = on.select(id);
      if (!rec.ok() || !rec->is_object()) die("whole record read");
      Value next = *rec;
      next.as_object()["tools"].as_array().push_back(Value(RecordId{"tool", "whole-" + std::to_string(n++)}));
      if (!on.update(id, next).ok()) die("whole record write");
    };
    qel::bench::pair(
        opt, "array_rows_whole_update", 20, [&] { append(db); }, [&] { append(plain); }, "array in the document");
    qel::bench::pair(
        opt, "array_rows_whole_select", 50, [&] { (void)db.select(id); }, [&] { (void)plain.select(id); },
        "array in the document");
    // `+=` itself on the 10,000 ids, against the same statement where the array is in the document.
    auto add_one = [&](Database& on) {
      check(on.query(add, {{"w", Value(id)}, {"id", Value(RecordId{"tool", "doc-" + std::to_string(n++)})}}), add);
    };
    qel::bench::pair(
        opt, "array_rows_whole_add_statement", 20, [&] { add_one(db); }, [&] { add_one(plain); },
        "array in the document");
  }
  db = Database();
  fs::remove_all(folder);
}

// Plans over lists kept as rows, in a store of 10,000 entries against one of 100 (two databases of
// one folder): a membership test beside an indexed equality, and emptiness.
void rows_plan_cases(const qel::bench::Options& opt, const fs::path& folder) {
  const std::vector<std::string> names = {"rows_member_in_workspace", "rows_member_held_widely", "rows_is_empty"};
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return qel::bench::wanted(opt, n); }))
    return;
  fs::remove_all(folder);
  auto opened = Database::open(folder);
  if (!opened.ok()) die(opened.error().message);
  Database big = *opened, small = *opened;
  big.use("bench", "big");
  small.use("bench", "small");
  auto user = [](const std::string& k) { return Value(RecordId{"user", k}); };
  auto fill = [&](Database& db, int n) {
    check(db.query("DEFINE FIELD members ON TABLE role TYPE array AS ROWS; "
                   "DEFINE INDEX role_workspace ON TABLE role FIELDS workspace_id; "
                   "DEFINE FIELD members ON TABLE workspace TYPE array AS ROWS"),
          "plan schema");
    // Workspace w: n roles, the user `one` in one of them, `wide` in every one. Workspace v: 10
    // roles, `wide` in one. Workspaces: n, each with members.
    Array batch;
    auto flush = [&](const char* table) {
      if (batch.empty()) return;
      check(db.query(std::string("INSERT INTO ") + table + " $rows", {{"rows", Value(std::move(batch))}}), "plan data");
      batch = Array{};
    };
    for (int i = 0; i < n; ++i) {
      Array m{user("a" + std::to_string(i)), user("b" + std::to_string(i % 7)), user("wide")};
      if (i == n / 2) m.push_back(user("one"));
      batch.push_back(Value(Object{{"workspace_id", Value("w")},
                                   {"permissions", Value(Array{Value("read")})},
                                   {"members", Value(std::move(m))}}));
      if (batch.size() == 1000) flush("role");
    }
    for (int i = 0; i < 10; ++i)
      batch.push_back(Value(Object{{"workspace_id", Value("v")},
                                   {"permissions", Value(Array{Value("read")})},
                                   {"members", Value(Array{user(i == 5 ? "wide" : "c" + std::to_string(i))})}}));
    flush("role");
    for (int i = 0; i < 2 * n; ++i) {
      batch.push_back(Value(Object{{"name", Value("ws" + std::to_string(i))}, {"members", Value(Array{user("o")})}}));
      if (batch.size() == 1000) flush("workspace");
    }
    flush("workspace");
  };
  fill(big, 10000);
  fill(small, 100);
  constexpr int kCalls = 200;
  const char* check_text = "SELECT permissions FROM role WHERE workspace_id = $w AND $u IN members";
  const char* remove_text = "UPDATE role SET members -= $u WHERE workspace_id = $w AND $u IN members RETURN NONE";
  auto member_case = [&](Database& db, const char* w, const char* u) {
    const Params ps{{"w", Value(w)}, {"u", user(u)}};
    for (int i = 0; i < kCalls; ++i) {
      check(db.query(check_text, ps), check_text);
      // One who is in none of them: nothing changes.
      check(db.query(remove_text, {{"w", Value(w)}, {"u", user("nobody")}}), remove_text);
    }
  };
  struct Case {
    std::string name;
    std::function<void(Database&)> timed;
  };
  const std::vector<Case> cases = {
      // The workspace's roles many, the user's few.
      {names[0], [&](Database& db) { member_case(db, "w", "one"); }},
      // The user's roles many (all of w), the workspace's few.
      {names[1], [&](Database& db) { member_case(db, "v", "wide"); }},
      // A workspace without members, among many with members.
      {names[2],
       [&](Database& db) {
         const char* text = "SELECT * FROM workspace WHERE array::is_empty(members)";
         for (int i = 0; i < kCalls; ++i) check(db.query(text), text);
       }},
  };
  for (const Case& c : cases) {
    if (!qel::bench::wanted(opt, c.name)) continue;
    auto time = [&](Database& db) { return qel::bench::seconds_of([&] { c.timed(db); }) / kCalls; };
    print_growth(opt, c.name, "entries", 1.5, [&] { return time(big); }, [&] { return time(small); });
  }
  big = Database();
  small = Database();
  opened = Database();
  fs::remove_all(folder);
}

fs::path knn_index_file(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("hnsw-", 0) == 0 && e.path().extension() == ".bin") return e.path();
  die("no vector index file in " + folder.string());
  return {};
}

}  // namespace

// A membership test beside an indexed equality where both sets are large and interleave: the user
// `wide` is in n roles, each of a workspace of its own, and between each two of them (by row
// number) lies one of the n roles of workspace `w`, one of which lists `wide`. With the index over
// (workspace_id, members) one range of it answers; without it the two indexes are walked in step,
// which seeks through both sets. Four databases of one folder: 10,000 and 100, with and without.
void rows_pair_cases(const qel::bench::Options& opt, const fs::path& folder) {
  const std::string name = "rows_pair_interleaved";
  if (!qel::bench::wanted(opt, name)) return;
  fs::remove_all(folder);
  auto opened = Database::open(folder);
  if (!opened.ok()) die(opened.error().message);
  auto user = [](const std::string& k) { return Value(RecordId{"user", k}); };
  auto fill = [&](const char* db_name, int n, bool paired) {
    Database db = *opened;
    db.use("bench", db_name);
    check(db.query(std::string("DEFINE FIELD members ON TABLE role TYPE array AS ROWS; "
                               "DEFINE INDEX role_workspace ON TABLE role FIELDS workspace_id") +
                   (paired ? "; DEFINE INDEX role_workspace_members ON TABLE role FIELDS workspace_id, members" : "")),
          "pair schema");
    Array batch;
    auto flush = [&] {
      if (batch.empty()) return;
      check(db.query("INSERT INTO role $rows", {{"rows", Value(std::move(batch))}}), "pair data");
      batch = Array{};
    };
    for (int i = 0; i < n; ++i) {
      batch.push_back(Value(Object{{"workspace_id", Value("own" + std::to_string(i))},
                                   {"permissions", Value(Array{Value("admin")})},
                                   {"members", Value(Array{user("wide")})}}));
      Array m{user("a" + std::to_string(i)), user("b" + std::to_string(i % 7))};
      if (i == n / 2) m.push_back(user("wide"));
      batch.push_back(Value(Object{{"workspace_id", Value("w")},
                                   {"permissions", Value(Array{Value("read")})},
                                   {"members", Value(std::move(m))}}));
      if (batch.size() >= 1000) flush();
    }
    flush();
    return db;
  };
  Database big = fill("big", 10000, true), small = fill("small", 100, true);
  Database big_walk = fill("big_walk", 10000, false), small_walk = fill("small_walk", 100, false);
  constexpr int kCalls = 200;
  const char* text = "SELECT permissions FROM role WHERE workspace_id = $w AND $u IN members";
  const Params ps{{"w", Value("w")}, {"u", user("wide")}};
  auto time = [&](Database& db) {
    return qel::bench::seconds_of([&] {
             for (int i = 0; i < kCalls; ++i) {
               auto r = db.query(text, ps);
               check(r, text);
               if ((*r)[0]->as_array().size() != 1) die("the pair query answers one role");
             }
           }) /
           kCalls;
  };
  print_growth(opt, name, "entries", 1.5, [&] { return time(big); }, [&] { return time(small); });
  print_growth(opt, name + " (without the pair index)", "entries", 1.5, [&] { return time(big_walk); },
               [&] { return time(small_walk); });
  big = small = big_walk = small_walk = Database();
  opened = Database();
  fs::remove_all(folder);
}

// A change of the lead field of one record under a pair index (workspace_id, members) whose list
// holds 100, 1,000, 10,000 and 100,000 elements: every element's row of the index moves to the new
// lead, so the cost follows the elements; printed per size with its ratio to 100.
void rows_pair_lead_cases(const qel::bench::Options& opt, const fs::path& folder) {
  const std::string name = "rows_pair_lead_change";
  if (!qel::bench::wanted(opt, name)) return;
  fs::remove_all(folder);
  auto opened = Database::open(folder);
  if (!opened.ok()) die(opened.error().message);
  Database db = *opened;
  db.use("bench", "lead");
  check(db.query("DEFINE FIELD members ON TABLE role TYPE array AS ROWS; "
                 "DEFINE INDEX role_workspace_members ON TABLE role FIELDS workspace_id, members"),
        "lead schema");
  const std::vector<int> sizes = {100, 1000, 10000, 100000};
  for (int n : sizes) {
    Array m;
    for (int i = 0; i < n; ++i) m.push_back(Value(RecordId{"user", std::to_string(i)}));
    check(db.query("CREATE type::thing('role', $k) CONTENT {workspace_id: 'a', members: $m} RETURN NONE",
                   {{"k", Value(std::to_string(n))}, {"m", Value(std::move(m))}}),
          "lead data");
  }
  // Each round sets every record's lead to the other value.
  std::map<int, std::vector<double>> ms;
  for (int r = 0; r <= opt.rounds; ++r) {
    const Value lead(r % 2 ? "a" : "b");
    for (size_t i = 0; i < sizes.size(); ++i) {
      const int n = sizes[(i + static_cast<size_t>(r)) % sizes.size()];
      const double s = qel::bench::seconds_of([&] {
        check(db.query("UPDATE type::thing('role', $k) SET workspace_id = $w RETURN NONE",
                       {{"k", Value(std::to_string(n))}, {"w", lead}}),
              "lead change");
      });
      if (r > 0) ms[n].push_back(s * 1e3);
    }
  }
  const double base = qel::bench::median(ms[100]);
  for (int n : sizes) {
    const double m = qel::bench::median(ms[n]);
    std::printf("%s: %d / 100 elements = %.1f   (%d: %.2f ms, 100: %.3f ms, %.2f us an element, median of %d rounds)\n",
                name.c_str(), n, m / base, n, m, base, m * 1e3 / n, opt.rounds);
  }
  std::fflush(stdout);
  db = Database();
  opened = Database();
  fs::remove_all(folder);
}

constexpr const char* kHelp = R"(docdb_bench: the document database against its peers, as interleaved rounds.

Cases (the peer in brackets):
  read_by_id             a thread record (8.4 KB) by id [raw SQLite, prepared, plus a JSON parse]
  thread_list            the 10,000 threads, six fields, newest first [raw SQLite, one json_extract
                         of the five paths per row, index on timestampCreated]
  cosine_5_documents     the retrieval statement over the 500 chunks of 5 documents out of 100,000
                         [a C++ scan of those 500 vectors; then raw SQLite, for information]
  cosine_kernel          the statement's cosine kernel over the 500 rows as the row cache keeps
                         them, norms kept [a vectorised -O3 float loop given the same norms]
  cosine_kernel_sqlite_rows  the SQL function's kernel, a row a call over unaligned rows with the
                         row's norm computed [the -O3 float loop doing the same]
  knn_k10, knn_k50       `embedding <|k,100|> $q` over 20,000 vectors [hnswlib's searchKnn]
  hnsw_build             inserting vectors with an HNSW index [hnswlib's addPoint alone]
  chunk_ingestion_x1000  chunk rows of 768 floats, 100 a transaction [raw SQLite, prepared inserts]
  array_rows_add, array_rows_remove, array_rows_in, array_rows_projection
                         `+=`, `-=`, `IN` and a projection without the array on a record whose array
                         (kept as rows) holds 10,000 ids [the same on a record holding 100]
  array_rows_held_by_many  `id = $w AND $id IN members` for an id that 10,000 records list [one
                         that 100 list]
  array_rows_member_filter  `grants[WHERE user = $id]` (the member indexed) on a record holding
                         10,000 entries [one holding 100]
  rows_member_in_workspace  `workspace_id = $w AND $u IN members` (and an UPDATE of that WHERE)
                         where the workspace has 10,000 roles and the user is in one [100 roles]
  rows_member_held_widely  the same where the user is in 10,000 roles and the workspace has 10
                         [the user in 100]
  rows_is_empty          `array::is_empty(members)` among 20,000 workspaces, none empty [200]
  rows_pair_interleaved  `workspace_id = $w AND $u IN members` where the user is in 10,000 roles
                         and the workspace has 10,000, interleaved, through the index over
                         (workspace_id, members); then the same without it [100 of each]
  rows_pair_lead_change  a change of the lead field of a record under the index over
                         (workspace_id, members) whose list holds 1,000, 10,000, 100,000 ids
                         [one holding 100]

Environment:
  DOCDB_BENCH_DIR        folder for the data (made on the first run, kept and reused); default a
                         fresh temp folder, removed at the end
  DOCDB_BENCH_BUILD      vectors of each hnsw_build round (default 10,000)

)";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, std::string(kHelp) + qel::bench::kRoundsOptions);
  const auto opt = qel::bench::parse_options(argc, argv);
  // The compute peers (the float loops, hnswlib) are built as the kernels run here: for this
  // processor. Their portable builds, the peers of earlier figures, are printed beside them.
  std::printf("compute peers built with %s\n", qel::bench::native_peer_flags());
  const char* dir_env = std::getenv("DOCDB_BENCH_DIR");
  const fs::path dir = dir_env ? fs::path(dir_env)
                               : fs::temp_directory_path() / ("docdb-bench-" + std::to_string(std::random_device{}()));
  array_rows_cases(opt, fs::temp_directory_path() / ("docdb-bench-rows-" + std::to_string(std::random_device{}())));
  rows_plan_cases(opt, fs::temp_directory_path() / ("docdb-bench-plans-" + std::to_string(std::random_device{}())));
  rows_pair_cases(opt, fs::temp_directory_path() / ("docdb-bench-pairs-" + std::to_string(std::random_device{}())));
  rows_pair_lead_cases(opt, fs::temp_directory_path() / ("docdb-bench-lead-" + std::to_string(std::random_device{}())));
  const std::vector<std::string> loaded_cases = {
      "read_by_id", "thread_list", "cosine_5_documents", "cosine_kernel",        "cosine_kernel_sqlite_rows",
      "knn_k10",    "knn_k50",     "hnsw_build",         "chunk_ingestion_x1000"};
  if (std::none_of(loaded_cases.begin(), loaded_cases.end(),
                   [&](const std::string& n) { return qel::bench::wanted(opt, n); }))
    return 0;
  if (!fs::exists(dir / "loaded")) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const double s = qel::bench::seconds_of([&] { load(dir); });
    std::printf("loaded in %.1f s\n", s);
  }
  int build_n = 10000;
  if (const char* b = std::getenv("DOCDB_BENCH_BUILD")) build_n = std::max(100, std::atoi(b));

  auto opened = Database::open(dir / "docdb");
  if (!opened.ok()) die(opened.error().message);
  Database db = *opened;
  db.use("qel_tarvel_local", "default");
  sqlite3* raw = open_raw(dir / "peer.sqlite3");
  qel::bench::register_raw_cosine(raw);

  // ---- read by id
  {
    int i = 0, j = 0;
    sqlite3_stmt* by_id = prepare_raw(raw, "SELECT doc FROM thread WHERE id = ?1");
    qel::bench::pair(
        opt, "read_by_id", 2000,
        [&] {
          auto r = db.select(RecordId{"thread", "t" + std::to_string((i++ * 7919) % kThreads)});
          if (!r.ok() || r->is_none()) die("read failed");
        },
        [&] {
          const std::string id = "t" + std::to_string((j++ * 7919) % kThreads);
          sqlite3_bind_text(by_id, 1, id.c_str(), -1, SQLITE_TRANSIENT);
          if (sqlite3_step(by_id) != SQLITE_ROW) die("raw read failed");
          auto doc = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(by_id, 0)));
          if (doc.is_discarded()) die("raw parse");
          sqlite3_reset(by_id);
        },
        "raw SQLite", 1.3);
    sqlite3_finalize(by_id);
  }

  // ---- the thread list
  {
    // One json_extract of the five paths per row: SQLite hands them over as one JSON array text.
    sqlite3_stmt* list = prepare_raw(
        raw,
        "SELECT id, json_extract(doc, '$.title', '$.timestampCreated', '$.timestampUpdated', '$.parentThreadId', "
        "'$.extensionContext') FROM thread ORDER BY json_extract(doc, '$.timestampCreated') DESC");
    qel::bench::pair(
        opt, "thread_list", 5,
        [&] {
          auto r = db.query(kThreadList);
          if (!r.ok() || !(*r)[0].ok() || (*r)[0]->as_array().size() != kThreads) die("list failed");
        },
        [&] {
          nlohmann::json out = nlohmann::json::array();
          while (sqlite3_step(list) == SQLITE_ROW) {
            nlohmann::json row = nlohmann::json::object();
            row["id"] = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
            static const char* names[] = {"title", "timestampCreated", "timestampUpdated", "parentThreadId",
                                          "extensionContext"};
            auto fields = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(list, 1)));
            for (size_t c = 0; c < 5 && c < fields.size(); ++c)
              if (!fields[c].is_null()) row[names[c]] = std::move(fields[c]);
            out.push_back(std::move(row));
          }
          sqlite3_reset(list);
          if (out.size() != kThreads) die("raw list failed");
        },
        "raw SQLite", 1.3);
    sqlite3_finalize(list);
  }

  // ---- cosine over the chunks of 5 documents
  {
    const int docs[] = {3, 141, 592, 653, 589};
    Array names;
    std::vector<float> five;  // the 500 vectors, row after row
    for (int d : docs) {
      names.emplace_back(file_name(d));
      for (int c = 0; c < kChunksPerDocument; ++c) {
        const auto e = chunk_embedding(d, c);
        five.insert(five.end(), e.begin(), e.end());
      }
    }
    const auto q = query_embedding(0);
    const Params params{{"embedding", floats(q)}, {"allowed_documents", Value(names)}};
    const size_t rows = five.size() / kDim;
    std::vector<double> out(rows);
    auto statement = [&] {
      auto r = db.query(kSimilarity, params);
      if (!r.ok() || !(*r)[0].ok() || (*r)[0]->as_array().size() != rows) die("cosine query failed");
    };
    qel::bench::pair(
        opt, "cosine_5_documents", 50, statement,
        [&] {
          const float qn = qel::bench::native::float_norm_sq(q.data(), kDim);
          for (size_t r = 0; r < rows; ++r)
            out[r] = qel::bench::native::float_cosine_with(&five[r * kDim], q.data(), kDim, qn);
          if (out[0] == 12345) die("");
        },
        "C++ scan of the same rows, -march=native", 1.2);
    qel::bench::pair(
        opt, "cosine_5_documents", 50, statement,
        [&] {
          const float qn = qel::bench::float_norm_sq(q.data(), kDim);
          for (size_t r = 0; r < rows; ++r) out[r] = qel::bench::float_cosine_with(&five[r * kDim], q.data(), kDim, qn);
          if (out[0] == 12345) die("");
        },
        "C++ scan of the same rows, portable build (the earlier peer)");
    sqlite3_stmt* raw_cos = prepare_raw(
        raw,
        "SELECT fileName, doc -> '$.content', doc -> '$.seq', cosine(embedding, ?1) FROM chunk WHERE fileName IN (SELECT "
        "value FROM json_each(?2))");
    nlohmann::json name_list = nlohmann::json::array();
    for (int d : docs) name_list.push_back(file_name(d));
    const std::string name_text = name_list.dump();
    qel::bench::pair(opt, "cosine_5_documents", 50, statement, [&] {
      sqlite3_bind_blob(raw_cos, 1, q.data(), kDim * 4, SQLITE_STATIC);
      sqlite3_bind_text(raw_cos, 2, name_text.c_str(), -1, SQLITE_STATIC);
      size_t n = 0;
      while (sqlite3_step(raw_cos) == SQLITE_ROW) {
        nlohmann::json row{{"fileName", reinterpret_cast<const char*>(sqlite3_column_text(raw_cos, 0))},
                           {"content", nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(raw_cos, 1)))},
                           {"seq", sqlite3_column_int64(raw_cos, 2)},
                           {"similarity", sqlite3_column_double(raw_cos, 3)}};
        ++n;
      }
      sqlite3_reset(raw_cos);
      if (n != rows) die("raw cosine failed");
    }, "raw SQLite");
    sqlite3_finalize(raw_cos);

    // The kernel alone, as the statement above runs it: over the rows the row cache keeps, side by
    // side in one block, each with its sum of squares kept beside it, all in one call
    // (vmath::cosine_many_normed), against the float loop over the same rows given the same norms.
    std::vector<const void*> row_at(rows);
    std::vector<double> kept_norms(rows);
    std::vector<float> float_norms(rows);
    for (size_t r = 0; r < rows; ++r) {
      row_at[r] = &five[r * kDim];
      kept_norms[r] = qel::docdb::vmath::norm_sq(row_at[r], kDim);
      float_norms[r] = qel::bench::float_norm_sq(&five[r * kDim], kDim);
    }
    qel::bench::pair(
        opt, "cosine_kernel", 200,
        [&] {
          qel::docdb::vmath::cosine_many_normed(row_at.data(), kept_norms.data(), rows, q.data(), kDim,
                                                qel::docdb::vmath::norm_sq(q.data(), kDim), out.data());
          if (out[0] == 12345) die("");
        },
        [&] {
          const float qn = qel::bench::native::float_norm_sq(q.data(), kDim);
          for (size_t r = 0; r < rows; ++r)
            out[r] = qel::bench::native::float_cosine_normed(&five[r * kDim], float_norms[r], q.data(), kDim, qn);
          if (out[0] == 12345) die("");
        },
        "-O3 -march=native float loop", 1.3);
    qel::bench::pair(
        opt, "cosine_kernel", 200,
        [&] {
          qel::docdb::vmath::cosine_many_normed(row_at.data(), kept_norms.data(), rows, q.data(), kDim,
                                                qel::docdb::vmath::norm_sq(q.data(), kDim), out.data());
          if (out[0] == 12345) die("");
        },
        [&] {
          const float qn = qel::bench::float_norm_sq(q.data(), kDim);
          for (size_t r = 0; r < rows; ++r)
            out[r] = qel::bench::float_cosine_normed(&five[r * kDim], float_norms[r], q.data(), kDim, qn);
          if (out[0] == 12345) die("");
        },
        "-O3 float loop, portable build (the earlier peer)");
    // The SQL function's kernel, for rows read from SQLite rather than the cache: one row a call,
    // read where SQLite holds it (no alignment), its sum of squares computed with the dot product
    // (vmath::cosine_with), against the float loop doing the same over aligned rows.
    std::vector<unsigned char> packed(five.size() * 4 + 4);
    std::memcpy(packed.data() + 1, five.data(), five.size() * 4);
    qel::bench::pair(
        opt, "cosine_kernel_sqlite_rows", 200,
        [&] {
          const double qn = qel::docdb::vmath::norm_sq(q.data(), kDim);
          for (size_t r = 0; r < rows; ++r)
            out[r] = qel::docdb::vmath::cosine_with(packed.data() + 1 + r * kDim * 4, q.data(), kDim, qn);
          if (out[0] == 12345) die("");
        },
        [&] {
          const float qn = qel::bench::native::float_norm_sq(q.data(), kDim);
          for (size_t r = 0; r < rows; ++r)
            out[r] = qel::bench::native::float_cosine_with(&five[r * kDim], q.data(), kDim, qn);
          if (out[0] == 12345) die("");
        },
        "-O3 -march=native float loop", 1.3);
  }

  // ---- nearest neighbours over 20,000 vectors: the same graph on both sides
  if (qel::bench::wanted(opt, "knn_k10") || qel::bench::wanted(opt, "knn_k50")) {
    hnswlib::InnerProductSpace space(kDim);
    hnswlib::HierarchicalNSW<float> peer(&space, knn_index_file(dir / "docdb").string());
    qel::bench::NativeHnsw native_peer(kDim, knn_index_file(dir / "docdb").string());
    for (int k : {10, 50}) {
      int qi = 0, pi = 0;
      const std::string text = "SELECT id, fileName, seq FROM knn_chunk WHERE embedding <|" + std::to_string(k) + ",100|> $q";
      std::vector<Value> queries;
      std::vector<std::vector<float>> normalised;
      for (int i = 0; i < 16; ++i) {
        auto v = query_embedding(100 + i);
        queries.push_back(floats(v));
        const float inv = 1.0f / std::sqrt(qel::bench::float_norm_sq(v.data(), v.size()));
        for (auto& x : v) x *= inv;
        normalised.push_back(std::move(v));
      }
      qel::bench::pair(
          opt, "knn_k" + std::to_string(k), 200,
          [&] {
            auto r = db.query(text, {{"q", queries[static_cast<size_t>(qi++ % 16)]}});
            if (!r.ok() || !(*r)[0].ok() || (*r)[0]->as_array().size() != static_cast<size_t>(k)) die("knn failed");
          },
          [&] {
            const size_t found = native_peer.search(normalised[static_cast<size_t>(pi++ % 16)].data(),
                                                    static_cast<size_t>(k), 100);
            if (found != static_cast<size_t>(k)) die("hnswlib knn failed");
          },
          "hnswlib searchKnn, -O3 -march=native", 1.2);
      qi = pi = 0;
      qel::bench::pair(
          opt, "knn_k" + std::to_string(k), 200,
          [&] {
            auto r = db.query(text, {{"q", queries[static_cast<size_t>(qi++ % 16)]}});
            if (!r.ok() || !(*r)[0].ok() || (*r)[0]->as_array().size() != static_cast<size_t>(k)) die("knn failed");
          },
          [&] {
            peer.setEf(100);
            auto found = peer.searchKnn(normalised[static_cast<size_t>(pi++ % 16)].data(), static_cast<size_t>(k));
            if (found.size() != static_cast<size_t>(k)) die("hnswlib knn failed");
          },
          "hnswlib searchKnn, portable build (the earlier peer)");
    }
  }

  // ---- building an HNSW index while inserting
  if (qel::bench::wanted(opt, "hnsw_build")) {
    auto rounds = opt;
    rounds.rounds = std::min(opt.rounds, 3);
    int round = 0;
    qel::bench::pair(
        rounds, "hnsw_build", 1,
        [&] {
          const fs::path folder = dir / ("build-" + std::to_string(round++));
          fs::remove_all(folder);
          {
            auto b = Database::open(folder);
            if (!b.ok()) die(b.error().message);
            b->use("n", "d");
            check(b->query("DEFINE FIELD embedding ON TABLE v TYPE array<float>;"
                           "DEFINE INDEX knn ON v FIELDS embedding HNSW DIMENSION 768 DIST COSINE TYPE F32 EFC 150 M 8;"),
                  "build schema");
            insert_knn_rows(*b, "v", build_n);
          }
          fs::remove_all(folder);
        },
        [&] {
          qel::bench::NativeHnsw alg(kDim, static_cast<size_t>(build_n), 8, 150);
          for (int i = 0; i < build_n; ++i) {
            auto v = knn_embedding(i);
            const float inv = 1.0f / std::sqrt(qel::bench::float_norm_sq(v.data(), v.size()));
            for (auto& x : v) x *= inv;
            alg.add(v.data(), static_cast<size_t>(i + 1));
          }
          if (alg.count() != static_cast<size_t>(build_n)) die("hnswlib build");
        },
        "hnswlib addPoint, -O3 -march=native", 1.2);
  }

  // ---- chunk ingestion, per chunk (1,000 chunks in 10 transactions a round)
  {
    int doc_this = 100000, doc_peer = 100000;
    std::vector<std::vector<float>> vecs;
    for (int c = 0; c < 100; ++c) vecs.push_back(chunk_embedding(7, c));
    auto ingest = [&] {
      for (int t = 0; t < 10; ++t, ++doc_this) {
        Array rows;
        for (int c = 0; c < 100; ++c) rows.push_back(Value(chunk(doc_this, c, vecs[static_cast<size_t>(c)])));
        // The vector store's insert statement (it uses no answer).
        check(db.query("INSERT INTO text_embedding_chunk $rows RETURN NONE", one_param("rows", Value(std::move(rows)))),
              "ingest");
      }
    };
    auto raw_ingest = [&](sqlite3_stmt* insert) {
      for (int t = 0; t < 10; ++t, ++doc_peer) {
        exec_raw(raw, "BEGIN");
        for (int c = 0; c < 100; ++c) insert_raw_chunk(insert, doc_peer, c, vecs[static_cast<size_t>(c)]);
        exec_raw(raw, "COMMIT");
      }
    };
    sqlite3_stmt* ins = prepare_raw(raw, "INSERT INTO ingest (fileName, doc, embedding) VALUES (?1, ?2, ?3)");
    qel::bench::pair(
        opt, "chunk_ingestion_x1000", 1,
        ingest,
        [&] { raw_ingest(ins); },
        "raw SQLite", 1.5);
    sqlite3_finalize(ins);
    // For information: the raw peer also keeping a unique index of random 20-character record keys,
    // as every document table does (its inserts land all over that index).
    exec_raw(raw, "CREATE TABLE IF NOT EXISTS ingest_keyed (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, "
                  "fileName TEXT NOT NULL, doc TEXT NOT NULL, embedding BLOB)");
    sqlite3_stmt* keyed =
        prepare_raw(raw, "INSERT INTO ingest_keyed (key, fileName, doc, embedding) VALUES (hex(randomblob(10)), ?1, ?2, ?3)");
    qel::bench::pair(
        opt, "chunk_ingestion_x1000", 1,
        ingest,
        [&] { raw_ingest(keyed); },
        "raw SQLite with record keys");
    sqlite3_finalize(keyed);
    Array ingested;
    for (int d = 100000; d < doc_this; ++d) ingested.emplace_back(file_name(d));
    check(db.query("DELETE text_embedding_chunk WHERE fileName IN $names", {{"names", Value(std::move(ingested))}}),
          "ingest cleanup");
    exec_raw(raw, "DELETE FROM ingest; DELETE FROM ingest_keyed");
  }

  sqlite3_close(raw);
  db = Database();
  if (!dir_env) fs::remove_all(dir);
  return 0;
}
