// Values and their JSON forms, parse errors, and the docdb-shell executable.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/docdb/parser.h"
#include "platform/docdb/tests/test_util.h"

namespace qel::docdb {
namespace {

using testing::TempDir;

// Equality and ordering are checked apart from kind: int 1 equals float 1.0 while their kinds
// still differ, so a test that cares about the kind has to compare kind() as well.
TEST(ValueTest, KindsAndComparisons) {
  EXPECT_FALSE(Value() == Value::null());
  EXPECT_TRUE(Value(1) == Value(1.0));
  EXPECT_NE(Value(1).kind(), Value(1.0).kind());
  EXPECT_FALSE(Value("1") == Value(1));
  EXPECT_FALSE(Value(RecordId{"a", "b"}) == Value("a:b"));
  EXPECT_LT(compare(Value(), Value::null()), 0);
  // Kind decides before content here: if true were read as the number 1, it would sort after 0.
  EXPECT_LT(compare(Value(true), Value(0)), 0);
  // Int and float are ordered by numeric value, not by kind, so 2 comes before 10.5.
  EXPECT_LT(compare(Value(2), Value(10.5)), 0);
  EXPECT_LT(compare(Value("B"), Value("a")), 0);  // byte order
}

// A string held shared is the same value as the string held by itself, everywhere values are
// read, and a copy that is changed never changes the other holders.
TEST(ValueTest, SharedStringIsTheStringItHolds) {
  const std::string text(100, 'x');
  const Value shared = Value::shared(text);
  const Value owned(text);
  EXPECT_TRUE(shared.is_string());
  EXPECT_EQ(shared.kind(), Value::Kind::String);
  EXPECT_TRUE(shared == owned);
  EXPECT_TRUE(owned == shared);
  EXPECT_EQ(compare(shared, owned), 0);
  // The shorter text is a prefix of the longer one, so it must sort first even though one side is
  // shared and the other is not.
  EXPECT_LT(compare(shared, Value(text + "y")), 0);
  EXPECT_FALSE(shared == Value(text + "y"));
  EXPECT_TRUE(shared.truthy());
  EXPECT_FALSE(Value::shared("").truthy());
  EXPECT_EQ(to_json(shared).dump(), to_json(owned).dump());
  EXPECT_EQ(to_storage(shared).value().dump(), to_storage(owned).value().dump());
  EXPECT_TRUE(Value(Object{{"a", shared}}) == Value(Object{{"a", owned}}));
  // Writing through the non-const as_string() of a copy must give that copy its own text first;
  // otherwise the "y" would also show up in `shared`.
  Value copy = shared;
  copy.as_string() += "y";
  EXPECT_EQ(copy.as_string(), text + "y");
  EXPECT_EQ(shared.as_string(), text);
  // Moving the text out is a write too: `moved` may lose its string, but the text that `shared`
  // holds must not be emptied with it.
  Value moved = shared;
  const std::string taken = std::move(moved.as_string());
  EXPECT_EQ(taken, text);
  EXPECT_EQ(shared.as_string(), text);
}

TEST(ValueTest, JsonConversion) {
  // The keys are given as b before a, and z before a in the inner object, so that the checks below
  // can tell sorted order from input order. The last number is 2^64 - 1, the largest unsigned
  // 64-bit value.
  const auto j = nlohmann::json::parse(R"({"b":[1,1.5,"x",null,true,{"z":1,"a":2}],"a":18446744073709551615})");
  const Value v = from_json(j).value();
  EXPECT_TRUE(v.get("b").as_array()[0].is_int());
  EXPECT_TRUE(v.get("b").as_array()[1].is_float());
  EXPECT_TRUE(v.get("b").as_array()[3].is_null());
  EXPECT_TRUE(v.get("a").is_uint());  // beyond int64, kept exactly
  EXPECT_EQ(to_json(v.get("a")).dump(), "18446744073709551615");
  // Objects iterate in key order whatever the order of the JSON text, and the dump two lines of
  // checks later relies on the same rule for the nested object.
  EXPECT_EQ(v.as_object().begin()->first, "a");
  EXPECT_EQ(to_json(v.get("b")).dump(), R"([1,1.5,"x",null,true,{"a":2,"z":1}])");

  struct C {
    Value v;
    const char* json;
  };
  // An empty Value prints as null by itself, but inside an object its key is dropped, while an
  // explicit null stays. Record keys get the ⟨⟩ quotes when they hold characters such as ':' or a
  // space, and also when they are all digits or empty. Datetimes count nanoseconds from 1970:
  // -1500000000 is 1.5 s before it, hence 23:59:58.5 on the previous day, and trailing zeros of
  // the fraction are not printed.
  for (const C& c : {C{Value(), "null"}, C{Value(Object{{"gone", Value()}, {"kept", Value::null()}}), R"({"kept":null})"},
                     C{Value(RecordId{"thread", "abc_1"}), R"("thread:abc_1")"},
                     C{Value(RecordId{"thread", "a:b c"}), R"("thread:⟨a:b c⟩")"},
                     C{Value(RecordId{"t", "123"}), R"("t:⟨123⟩")"}, C{Value(RecordId{"t", ""}), R"("t:⟨⟩")"},
                     C{Value(Bytes{{0, 255}}), "[0,255]"}, C{Value(Datetime{0}), R"("1970-01-01T00:00:00Z")"},
                     C{Value(Datetime{-1500000000}), R"("1969-12-31T23:59:58.5Z")"},
                     C{Value(Datetime{1700000000123000000}), R"("2023-11-14T22:13:20.123Z")"}}) {
    EXPECT_EQ(to_json(c.v).dump(), c.json);
  }
}

TEST(ValueTest, StorageFormKeepsEveryKind) {
  // The values are ones plain JSON cannot carry by itself: empty against null, 3 against 3.0, NaN,
  // minus infinity, record ids, bytes and datetimes. Ordinary strings that start with the byte
  // 0x01 must come back as strings, not as a tagged kind. That literal is written in two pieces
  // because "\x01d" would be read as the single character 0x1d.
  const Value v(Array{Value(), Value::null(), Value(false), Value(3), Value(3.0), Value(std::nan("")),
                      Value(-HUGE_VAL), Value("\x01" "d looks tagged"), Value("\x01"), Value(RecordId{"t", "k:⟩"}),
                      Value(Bytes{{1, 2, 3}}), Value(Datetime{-86400000000001}), Value(Object{{"x", Value(Array{})}})});
  // The stored form goes through text and a fresh parse, so a difference that exists only in the
  // JSON tree and is lost in its dump would be noticed.
  const Value back = from_storage(nlohmann::json::parse(to_storage(v)->dump())).value();
  ASSERT_EQ(back.as_array().size(), v.as_array().size());
  for (size_t i = 0; i < v.as_array().size(); ++i) {
    const Value &a = v.as_array()[i], &b = back.as_array()[i];
    // Kind is compared separately because 3 and 3.0 are equal under ==, so a float that came back
    // as an int would otherwise pass.
    EXPECT_EQ(a.kind(), b.kind()) << i;
    // NaN is not equal to itself, so it needs its own check.
    if (a.is_float() && std::isnan(a.as_float())) EXPECT_TRUE(std::isnan(b.as_float()));
    else EXPECT_TRUE(a == b) << i << " " << b.to_json_text();
  }
}

// Same kind at every level and equal scalars (1 and 1.0 compare equal but differ in kind).
bool same_value(const Value& a, const Value& b) {
  // With the kinds known to be equal, the accessors used on `a` below are also valid on `b`.
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    if (a.as_array().size() != b.as_array().size()) return false;
    for (size_t i = 0; i < a.as_array().size(); ++i)
      if (!same_value(a.as_array()[i], b.as_array()[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.as_object().size() != b.as_object().size()) return false;
    // Both maps iterate in key order, so equal objects line up pair by pair; the size check above
    // keeps `ib` from running past its end.
    for (auto ia = a.as_object().begin(), ib = b.as_object().begin(); ia != a.as_object().end(); ++ia, ++ib)
      if (ia->first != ib->first || !same_value(ia->second, ib->second)) return false;
    return true;
  }
  // Two NaNs count as the same here, unlike under ==.
  if (a.is_float() && std::isnan(a.as_float())) return std::isnan(b.as_float());
  return a == b;
}

// The direct reader from_storage_text is held to the two-step route of parsing a JSON tree and
// passing it to from_storage: both must accept the same texts and give the same value.
TEST(ValueTest, StoredTextReadsAsItsJsonTree) {
  // The texts cover tagged and nearly tagged strings, escapes, a repeated key, surrounding spaces,
  // integers on both sides of the 64-bit limits, a byte order mark, invalid UTF-8 and many
  // malformed forms. The last one is balanced: 1 + 70 opening brackets against 71 closing ones.
  const std::string texts[] = {
      R"({"a":1,"b":-42,"c":"x","d":true,"e":false,"f":null,"g":[],"h":{},"i":[1,[2,{"j":"k"}]]})",
      R"({"id":"\u0001rworkspace:abc","path":"\/a\/b","t":"\u0001d2024-01-01T00:00:00.000000000Z"})",
      R"({"s":"\u0001\u0001not tagged","e":"\"\\\/\b\f\n\r\t","u":"\u00e9\u20ac\u0000"})",
      R"({"k":1,"k":2})", R"(  { "sp" : [ 1 , 2 ] }  )", R"("\u0001b0aff")", R"("\u0001r")",
      R"(999999999999999999)", R"(-999999999999999999)", R"(9223372036854775807)", R"(9223372036854775808)",
      R"(18446744073709551616)", R"(-9223372036854775809)", R"(1.5)", R"(1e3)", R"(-0)", R"(0)", R"([0,-1])",
      R"("\ud83d\ude00")", "\"caf\xc3\xa9\"", "\"\xff\"", "\xef\xbb\xbf{}", R"({"a":01})", R"({"a":1,})",
      R"([1 2])", R"({"a" 1})", R"({"a":tru})", R"("unterminated)", R"("bad \x escape")", R"("\u12")",
      "\"raw\ncontrol\"", R"({"a":1}x)", R"([)", R"()", R"(-)", R"({"\u0001k":1})", R"("\ud800")",
      "[" + std::string(70, '[') + std::string(71, ']'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // With the third argument false, a syntax error yields a discarded value instead of an
    // exception, which lets malformed texts share the loop with good ones.
    const auto tree = nlohmann::json::parse(text, nullptr, false);
    auto read = from_storage_text(text);
    if (tree.is_discarded()) {
      EXPECT_FALSE(read.ok());
      continue;
    }
    auto expected = from_storage(tree);
    // A text can be valid JSON and still be refused by from_storage, so success itself is compared
    // before either value is read. Only the refusal has to agree, not the message.
    ASSERT_EQ(read.ok(), expected.ok());
    if (read.ok()) {
      EXPECT_TRUE(same_value(*read, *expected)) << read->to_json_text();
    }
  }
}

// JSON text of `n` nested arrays.
std::string nested_json(int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); }

TEST(ValueTest, NestingPastTheLimitIsAnErrorNotARecursion) {
  EXPECT_EQ(too_deep().message, "The value nests arrays and objects more than 1000 levels deep");
  // One level past the limit pins the boundary; 100000 levels would put a function that recursed
  // once per level at risk of running out of stack.
  for (int n : {kMaxValueDepth + 1, 100000}) {
    const auto j = nlohmann::json::parse(nested_json(n));
    auto value = from_json(j);
    ASSERT_FALSE(value.ok()) << n;
    EXPECT_EQ(value.error().message, too_deep().message);
    auto stored = from_storage(nlohmann::json::parse("{\"doc\": " + nested_json(n) + "}"));
    ASSERT_FALSE(stored.ok()) << n;
    EXPECT_EQ(stored.error().kind, "too_deep");
  }
  // Exactly kMaxValueDepth levels must still pass, through from_json, to_storage and back.
  auto at_limit = from_json(nlohmann::json::parse(nested_json(kMaxValueDepth)));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message;
  auto stored = to_storage(*at_limit);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(from_storage(*stored).ok());
  // Wrapping the deepest allowed value in one more array builds a Value over the limit without
  // going through from_json, so to_storage has to do its own depth check.
  auto deeper = to_storage(Value(Array{*at_limit}));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().kind, "too_deep");
}

// Objects' nodes are recycled per thread: objects that outlive the thread that built them, that
// are dropped by another thread, or that a thread-local value holds while its thread ends must
// all come and go intact.
TEST(ValueTest, ObjectsMoveBetweenThreadsAndOutliveThem) {
  // Field k of object i holds i * 100 + k, so every value tells where it came from: make(3) has
  // 349 in field49.
  auto make = [](int i) {
    Object o;
    for (int k = 0; k < 50; ++k) o["field" + std::to_string(k)] = Value(int64_t{i * 100 + k});
    return Value(std::move(o));
  };
  std::vector<Value> built;
  std::thread([&] {
    for (int i = 0; i < 200; ++i) built.push_back(make(i));
    // This vector is destroyed during the thread's exit, after the lambda has returned, which is
    // when its objects give back their nodes alongside any other per-thread state.
    thread_local std::vector<Value> held;
    for (int i = 0; i < 200; ++i) held.push_back(make(i));
  }).join();
  // The copies are taken after the building thread has ended and before another thread drops the
  // originals, so they must stay whole through both events.
  std::vector<Value> copies = built;
  // The vector moves into the lambda, so clear() destroys the objects on a thread that did not
  // build them.
  std::thread([moved = std::move(built)]() mutable { moved.clear(); }).join();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(copies[static_cast<size_t>(i)].as_object().size(), 50u);
    EXPECT_EQ(copies[static_cast<size_t>(i)].get("field7").as_int(), i * 100 + 7);
  }
  // The main thread now drops its copies and builds a new object at once, so a node damaged by the
  // earlier traffic could surface in this last check.
  copies.clear();
  EXPECT_EQ(make(3).get("field49").as_int(), 349);
}

// Lines and columns count from 1, and an error at the end of the text points one past the last
// character: "SELECT * FROM" has 13 characters, so column 14. Unterminated quoted text is reported
// at its opening quote instead, and a size out of range at the token after the number.
TEST(ParserTest, ErrorsNameWhereParsingStopped) {
  struct C {
    const char* text;
    const char* message;
  };
  for (const C& c : {
           C{"SELECT * FROM", "Parse error at line 1, column 14: expected an expression, found the end of the text"},
           C{"SELECT * FROM thread WHERE title ~",
             "Parse error at line 1, column 35: expected an expression, found the end of the text"},
           C{"SELEC * FROM x", "Parse error at line 1, column 1: expected a statement, found 'SELEC'"},
           C{"SELECT * FROM x;\nDELETE x WHERE a = 1 RETURN ALL",
             "Parse error at line 2, column 29: expected NONE, BEFORE or AFTER, found 'ALL'"},
           C{"DEFINE FIELD f ON TABLE t TYPE int",
             "Parse error at line 1, column 32: expected the type string, array<float> or array AS ROWS, found 'int'"},
           C{"DEFINE INDEX i ON t FIELDS e HNSW",
             "Parse error at line 1, column 34: expected 'DIMENSION', found the end of the text"},
           C{"SELECT * FROM t WHERE a = 'open", "Parse error at line 1, column 27: unterminated quoted text"},
           C{"SELECT * FROM t WHERE a = $", "Parse error at line 1, column 27: expected a parameter name after '$'"},
           C{"SELECT * FROM t WHERE a = 1 b",
             "Parse error at line 1, column 29: expected ';' or the end of the statements, found 'b'"},
           C{"CREATE t: CONTENT {}",
             "Parse error at line 1, column 11: expected a record key right after ':', found 'CONTENT'"},
           C{"SELECT * FROM t WHERE a @ 1", "Parse error at line 1, column 25: unexpected character '@'"},
           C{"SELECT * FROM t WHERE v <|0|> $q",
             "Parse error at line 1, column 28: expected sizes between 1 and 100000, found '|>'"},
       }) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // Deep nesting is refused, not a stack overflow.
  const std::string deep = "SELECT * FROM t WHERE " + std::string(5000, '(') + "1" + std::string(5000, ')');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  // Only a fragment is matched, so the exact nesting limit and column are not fixed by this test.
  EXPECT_NE(r.error().message.find("less deeply nested"), std::string::npos);
}

TEST(ParserTest, RecordKeysAndNumbers) {
  // The doubled backslash is C++ escaping; the parser sees \⟩, a closing quote that belongs to the
  // key. A key may also start with digits without being read as a number, as 123abc does.
  auto r = parse("SELECT * FROM t:⟨a \\⟩ b⟩; SELECT * FROM t:`x y`; SELECT * FROM t:123abc; SELECT * FROM x WHERE a = -1.5e2");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 4u);
  // The key arrives as plain text, with its quotes and the escaping backslash removed.
  EXPECT_EQ((*r)[0].select->from->lhs->value, Value("a ⟩ b"));
  EXPECT_EQ((*r)[1].select->from->lhs->value, Value("x y"));
  EXPECT_EQ((*r)[2].select->from->lhs->value, Value("123abc"));
  EXPECT_EQ((*r)[3].select->where->rhs->value, Value(-150.0));
}

TEST(ShellTest, PrintsOneJsonLinePerRequest) {
  TempDir dir;
  const auto in = dir.path() / "in.txt", out = dir.path() / "out.txt";
  {
    // The inner scope closes the stream, so the whole input is on disk before the shell starts
    // reading it.
    std::ofstream f(in);
    // The namespace and database chosen on the first line stay in force for the later ones. Text
    // after a tab holds the request's parameters, so $n becomes 1.5.
    f << "USE NS n DB d\n"
      << "CREATE t:a CONTENT {n: $n}; UPDATE nothing SET a = 1\t{\"n\": 1.5}\n"
      << "SELECT n FROM t WHERE n > 1\n"
      << "SELECT FROM\n"
      << "SELECT * FROM t\tnot json\n";
  }
  const std::string cmd = std::string(DOCDB_SHELL_PATH) + " " + (dir.path() / "db").string() + " < " + in.string() + " > " +
                          out.string();
  // Exit status 0 is expected although some requests fail: errors are reported in the answer lines
  // and do not end the shell.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"([{"result":null,"status":"OK"}])");
  // Two statements on one line give one array with a result for each; the failed UPDATE does not
  // undo the CREATE, whose row the next request finds.
  EXPECT_EQ(lines[1],
            R"([{"result":[{"id":"t:a","n":1.5}],"status":"OK"},{"result":"The table 'nothing' does not exist","status":"ERR"}])");
  EXPECT_EQ(lines[2], R"([{"result":[{"n":1.5}],"status":"OK"}])");
  // A request that does not parse is answered by a single object, not an array, since there are no
  // statement results. FROM is taken as the selected expression here, which is why the missing
  // 'FROM' is reported at column 12, after the 11 characters of text.
  EXPECT_EQ(lines[3], R"({"result":"Parse error at line 1, column 12: expected 'FROM', found the end of the text","status":"ERR"})");
  EXPECT_EQ(lines[4], R"({"result":"The parameters after the tab must be a JSON object","status":"ERR"})");
}

// Runs docdb-shell on a fresh folder with one request per line; answers its output lines.
std::vector<std::string> run_shell(const TempDir& dir, const std::vector<std::string>& requests) {
  const auto in = dir.path() / "in.txt", out = dir.path() / "out.txt";
  {
    // Requests must not contain a newline, or one request would become several and the output
    // lines would no longer match them by index.
    std::ofstream f(in);
    for (const auto& r : requests) f << r << "\n";
  }
  const std::string cmd = std::string(DOCDB_SHELL_PATH) + " " + (dir.path() / "db").string() + " < " + in.string() +
                          " > " + out.string();
  // This is EXPECT and not ASSERT because the fatal form returns without a value, which a function
  // returning a vector does not allow.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

std::string repeat(const std::string& part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

// The separator goes only between terms: chain(" OR ", 3, ...) with "a = i" gives "a = 0 OR a = 1
// OR a = 2".
std::string chain(const std::string& op, int n, const std::function<std::string(int)>& term) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? op : "") + term(i);
  return s;
}

// docdb-shell running as a child process, answering one request at a time.
class ShellProcess {
 public:
  // One pipe feeds the child's standard input and the other carries its standard output back; the
  // parent keeps only the write end of the first and the read end of the second.
  explicit ShellProcess(const std::filesystem::path& folder) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child drops the parent's ends. If it kept the write end of its own input pipe, it would
    // not see end of input when the parent closes its side.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string path = DOCDB_SHELL_PATH, dir = folder.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends; with out[1] still open here, a read after the child's
    // death would wait for the timeout instead of reaching end of file.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~ShellProcess() {
    close(to_);
    close(from_);
    // The test for a positive pid matters after kill_now() has set it to -1: kill(-1, ...) signals
    // every process the caller is allowed to signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The answer line to `request`; empty when none came within 10 s.
  std::string request(const std::string& request) {
    const std::string line = request + "\n";
    // A short write counts as a failure, since the shell would be left with an incomplete request
    // line.
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::string answer;
    // Reading byte by byte stops exactly at the newline, so nothing of a later answer is consumed
    // and no buffer has to be kept between calls.
    for (char c = 0; c != '\n';) {
      pollfd p{from_, POLLIN, 0};
      // The 10 s limit applies to the wait for each byte, so an answer that keeps arriving may
      // take longer in total. End of file makes read return 0 and also ends in an empty answer.
      if (poll(&p, 1, 10000) != 1 || read(from_, &c, 1) != 1) return {};
      if (c != '\n') answer += c;
    }
    return answer;
  }
  void kill_now() {
    kill(pid_, SIGKILL);
    // Waiting for the killed process ensures it is gone, and its open files with it, before the
    // caller tries the folder again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST(ShellTest, ASecondProcessOnTheFolderIsRefusedWhileTheFirstHasItOpen) {
  TempDir dir;
  const auto folder = dir.path() / "db";
  ShellProcess first(folder);
  // Receiving this answer proves that the first shell has the database open before the second one
  // is started, so the refusal below does not depend on timing.
  ASSERT_EQ(first.request("USE NS n DB d; CREATE t:a CONTENT {n: 1}"),
            R"([{"result":null,"status":"OK"},{"result":[{"id":"t:a","n":1}],"status":"OK"}])");
  // Another program (a second docdb-shell) and another opener in this process are refused.
  const std::string second = std::string(DOCDB_SHELL_PATH) + " " + folder.string() + " < /dev/null 2> " +
                             (dir.path() / "second.err").string();
  // std::system returns a wait status, not the exit code, so it is taken apart with WIFEXITED and
  // WEXITSTATUS.
  const int status = std::system(second.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream err(dir.path() / "second.err");
  const std::string said((std::istreambuf_iterator<char>(err)), {});
  EXPECT_EQ(said, "The database folder " + folder.string() + " is already in use by another process\n");
  auto here = Database::open(folder);
  ASSERT_FALSE(here.ok());
  EXPECT_EQ(here.error().kind, "in_use");
  // The first goes on working; once it is gone (even killed), the folder opens again.
  EXPECT_EQ(first.request("SELECT n FROM t"), R"([{"result":[{"n":1}],"status":"OK"}])");
  first.kill_now();
  auto after = Database::open(folder);
  ASSERT_TRUE(after.ok()) << after.error().message;
  after->use("n", "d");
  // The row written before the kill is read back, so the folder is not merely openable but still
  // holds the committed data.
  EXPECT_EQ(testing::json_of(*after->select(RecordId{"t", "a"})), R"({"id":"t:a","n":1})");
}

TEST(ShellTest, HostileStatementsAreAnsweredInBoundedMemory) {
  struct Case {
    std::string request;
    std::string answer;  // a fragment of the answer line
  };
  // The one row that the long but legal conditions must still find; its a is 5 and its b is [1].
  const std::string found = R"([{"result":[{"a":5,"b":[1],"id":"t:a"}],"status":"OK"}])";
  const std::string too_deep = "expected a less deeply nested expression";
  // The cases run in order in one shell, and the first creates the row the others search. Each
  // long chain is true for it in a known way: the OR chain reaches a = 5 at i = 5, the AND chain
  // excludes only 10 to 40009, and the || chain finds an element of b at i = 1. The final SELECT
  // shows that the refused CREATE stored nothing.
  const std::vector<Case> cases = {
      {"USE NS n DB d; CREATE t:a CONTENT {a: 5, b: [1]}", R"("status":"OK"}])"},
      // Long AND/OR chains run (in SQL, or past the bound-argument budget in C++).
      {"SELECT * FROM t WHERE " + chain(" OR ", 20000, [](int i) { return "a = " + std::to_string(i); }), found},
      {"SELECT * FROM t WHERE " + chain(" AND ", 40000, [](int i) { return "a != " + std::to_string(i + 10); }), found},
      {"SELECT * FROM t WHERE " + chain(" || ", 5000, [](int i) { return "b[WHERE $this = " + std::to_string(i) + "]"; }),
       found},
      // One depth count across sub-selects, wherever they nest.
      {"SELECT * FROM " + repeat("(SELECT * FROM ", 5000) + "t" + repeat(")", 5000), too_deep},
      {"SELECT * FROM t WHERE a IN " + repeat("(SELECT a FROM t WHERE a IN ", 5000) + "[5]" + repeat(")", 5000), too_deep},
      {"SELECT (SELECT " + repeat("(SELECT ", 3000) + "1" + repeat(" FROM t)", 3000) + " FROM t) FROM t", too_deep},
      // Chains that wrap the node before them nest as deep as they are long.
      {"SELECT * FROM t WHERE a = " + repeat("a = ", 20000) + "1", too_deep},
      {"SELECT * FROM t WHERE b" + repeat("[0]", 20000) + " = 1", too_deep},
      {"SELECT * FROM t WHERE b" + repeat(".c", 20000) + " = 1", too_deep},
      {"UPDATE t:a SET b" + repeat(".c", 20000) + " = 1", "expected a shorter field path"},
      // Each SET item may nest the record one level deeper: held to the value limit as it grows.
      {"UPDATE t:a SET " + chain(", ", 50000, [](int) { return "b = [b]"; }),
       R"([{"result":"The value nests arrays and objects more than 1000 levels deep","status":"ERR"}])"},
      // Parameters nested past the value limit are refused before anything runs.
      {"CREATE t:b CONTENT {p: $p}\t{\"p\": " + nested_json(100000) + "}",
       R"({"result":"The value nests arrays and objects more than 1000 levels deep","status":"ERR"})"},
      {"SELECT * FROM t:b", R"([{"result":[],"status":"OK"}])"},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  TempDir dir;
  const auto lines = run_shell(dir, requests);
  // A shell that died on one request would leave fewer lines, so this also guards the indexing
  // below.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_NE(lines[i].find(cases[i].answer), std::string::npos) << i << ": " << lines[i].substr(0, 300);
  // Expression texts are views of the request, not copies per AND/OR node (which took 2 GB for the
  // 20,000-term chain).
  rusage usage{};
  // For RUSAGE_CHILDREN, ru_maxrss is the peak of the largest child waited for so far, not a sum,
  // and Linux gives it in kilobytes, so the bound is 400 MB. Children reaped by earlier tests in
  // the same process count too.
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 400 * 1024) << "kB";
}

}  // namespace
}  // namespace qel::docdb
