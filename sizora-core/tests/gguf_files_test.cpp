// The GGUF files of a repository: path checks, split parts, the choice for a budget, and the
// listing over loopback against the stand-in hub with its faults.
#include "sizora-core/src/providers/gguf_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "sizora-core/src/providers/model_hub.h"
#include "testing/fake_model_hub.h"

namespace qel::sizora::providers {
namespace {

namespace fs = std::filesystem;
// The 64-bit unsigned type matters: products such as 9 * GiB (9663676416) would wrap in 32 bits.
constexpr uint64_t GiB = 1024ull * 1024 * 1024;

// Each row pairs a path with the exact message expected, and an empty message means the path is
// accepted. Rows that break two rules fix which rule speaks first: "/../b.gguf" is reported as
// traversal, not as absolute. Only a whole component "." or ".." counts as traversal, so
// "a.../b..c.gguf" passes, and "..\b.gguf" falls to the backslash rule.
TEST(GgufPath, Validation) {
  for (auto [path, error] : std::vector<std::pair<std::string, std::string>>{
           {"model.gguf", ""},
           {"sub/Model-Q4_K_M.gguf", ""},
           {"a//b.gguf", ""},
           {"a.../b..c.gguf", ""},
           {"", "GGUF path must not be empty"},
           {"a/../b.gguf", "Security: path traversal not allowed in GGUF path: a/../b.gguf"},
           {"./b.gguf", "Security: path traversal not allowed in GGUF path: ./b.gguf"},
           {"..", "Security: path traversal not allowed in GGUF path: .."},
           {"sub/..\\b.gguf", "Security: backslash not allowed in GGUF path: sub/..\\b.gguf"},
           {"a\\b.gguf", "Security: backslash not allowed in GGUF path: a\\b.gguf"},
           {"/b.gguf", "Security: absolute paths not allowed in GGUF path: /b.gguf"},
           {"/../b.gguf", "Security: path traversal not allowed in GGUF path: /../b.gguf"},
           {"Model.GGUF", "GGUF path must end in .gguf, got: Model.GGUF"},
           {"README.md", "GGUF path must end in .gguf, got: README.md"},
           {"model.gguf/", "GGUF path must end in .gguf, got: model.gguf/"},
       }) {
    auto r = validate_gguf_path(path);
    if (error.empty()) {
      EXPECT_TRUE(r.ok()) << path;
    } else {
      // Stops before error() is read from a result that holds none. As a fatal check it also ends
      // the loop, so later rows do not run after such a failure.
      ASSERT_FALSE(r.ok()) << path;
      EXPECT_EQ(r.error().message, error);
    }
  }
}

// A name counts as a part only if 1 <= part <= total and both numbers fit 32 bits: 4294967295 is
// accepted, 4294967296 is not. The number of digits is free, so "3-of-3" works as well as
// "00003-of-00003".
TEST(GgufSplit, PartsAndOrdinaryFiles) {
  using P = std::optional<SplitPart>;
  for (auto [path, want] : std::vector<std::pair<std::string, P>>{
           {"M-00001-of-00002.gguf", SplitPart{1, 2}},
           {"Model-Q4_K_M-00002-of-00003.gguf", SplitPart{2, 3}},
           {"sub/M-3-of-3.gguf", SplitPart{3, 3}},
           {"a-of-b/M-1-of-4294967295.gguf", SplitPart{1, 4294967295u}},
           {"00001-of-00002.gguf", std::nullopt},  // no "-" before the part number
           {"M-00000-of-00002.gguf", std::nullopt},
           {"M-3-of-2.gguf", std::nullopt},
           {"M--of-2.gguf", std::nullopt},
           {"M-1-of-.gguf", std::nullopt},
           {"M-1-of-2x.gguf", std::nullopt},
           {"M-1-of-4294967296.gguf", std::nullopt},
           {"M-4294967296-of-1.gguf", std::nullopt},
           {"M-00001-of-00002.GGUF", std::nullopt},
           {"M-1-of-2-of-3.gguf", SplitPart{2, 3}},  // the last "-of-" and the "-" before it count
       }) {
    EXPECT_EQ(parse_split_gguf(path), want) << path;
  }
}

TEST(GgufSplit, CollectingASet) {
  std::vector<HfGgufFile> files = {{"M-Q4-00002-of-00003.gguf", 2},
                                   {"M-Q4-00001-of-00003.gguf", 1},
                                   {"M-Q4-00001-of-00004.gguf", 9},  // another total
                                   {"M-Q8-00001-of-00003.gguf", 8},
                                   {"M-Q5-00003-of-00003.gguf", 5},  // another prefix
                                   {"M-Q4-x-00003-of-00003.gguf", 4},
                                   {"M-Q4-00003-of-00003.gguf", 3}};
  // The set is asked for through part 2, yet the result starts with part 1: the order comes from
  // the part numbers, not from the chosen file or the listing.
  auto set = collect_split_set(files, "M-Q4-00002-of-00003.gguf");
  ASSERT_TRUE(set);
  // Membership tests prefix, suffix and total only, so more text after the prefix still belongs;
  // equal part numbers keep their listing order.
  EXPECT_EQ(*set, (std::vector<HfGgufFile>{{"M-Q4-00001-of-00003.gguf", 1},
                                           {"M-Q4-00002-of-00003.gguf", 2},
                                           {"M-Q4-x-00003-of-00003.gguf", 4},
                                           {"M-Q4-00003-of-00003.gguf", 3}}));
  // With a prefix as short as "M", the Q4 file joins the set because its total is 2 as well. Names
  // that merely begin alike are therefore grouped when suffix and total agree.
  auto loose = collect_split_set({{"M-00001-of-00002.gguf", 1}, {"M-Q4-00002-of-00002.gguf", 2}}, "M-00001-of-00002.gguf");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->size(), 2u);
  // An ordinary file gives an empty optional, not a set of one, so a caller has to handle single
  // files itself.
  EXPECT_FALSE(collect_split_set(files, "model.gguf"));
  EXPECT_FALSE(collect_split_set(files, "X-00001-of-00003.gguf"));  // nothing listed matches
}

// Converting NaN, a negative or a too large double to uint64_t is undefined in C++, so these cases
// have to be settled before the cast: the first two become 0, the last the largest value.
TEST(GgufSelection, BudgetInBytes) {
  EXPECT_EQ(budget_bytes(1), GiB);
  EXPECT_EQ(budget_bytes(0.5), GiB / 2);
  EXPECT_EQ(budget_bytes(0), 0u);
  EXPECT_EQ(budget_bytes(-3), 0u);
  EXPECT_EQ(budget_bytes(std::numeric_limits<double>::quiet_NaN()), 0u);
  // 1e30 GiB is about 1.07e39 bytes, far above the 1.8e19 that 64 bits can hold.
  EXPECT_EQ(budget_bytes(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(budget_bytes(std::numeric_limits<double>::infinity()), std::numeric_limits<uint64_t>::max());
}

// The choice goes by pattern order first and looks only at candidates that fit the budget. Size
// decides just when no fitting name holds a pattern: with budget 8, the 9 GiB F32 is out and F16
// and BF16 tie at 4 GiB, so the later one wins. A pattern matches in its upper-case or its
// lower-case form, which is why "m-Q4_k_m.gguf" falls through to the size rule and loses to the
// larger file.
TEST(GgufSelection, Table) {
  using Files = std::vector<HfGgufFile>;
  struct Case {
    const char* what;
    Files files;
    // In GiB, while the file sizes are bytes. A budget of 5.9 is about 6335076761 bytes, just
    // short of the 6442450944 of the split pair.
    double budget;
    // For a split set this is a combined entry: the path of its lowest listed part with the sizes
    // of the listed parts added up, so 3 + 3 GiB appears as 6 GiB under part 1.
    std::optional<HfGgufFile> chosen;
  };
  // Q6_K is listed first, so choosing Q8_0 at budget 10 cannot be a result of listing order.
  const Files q6_q8 = {{"M-Q6_K.gguf", 6 * GiB}, {"M-Q8_0.gguf", 8 * GiB}};
  // Either part alone would fit a budget of 5.9, so that row yields nothing only because the two
  // sizes are added before the comparison.
  const Files split = {{"M-Q4_K_M-00001-of-00002.gguf", 3 * GiB}, {"M-Q4_K_M-00002-of-00002.gguf", 3 * GiB}};
  for (const auto& c : std::vector<Case>{
           {"Q8_0 first", q6_q8, 10, HfGgufFile{"M-Q8_0.gguf", 8 * GiB}},
           {"Q6_K when Q8_0 does not fit", q6_q8, 7, HfGgufFile{"M-Q6_K.gguf", 6 * GiB}},
           {"Q6_K_L holds the pattern Q6_K",
            {{"M-Q6_K_L.gguf", 5 * GiB}, {"M-Q6_K.gguf", 5 * GiB}, {"M-Q8_0.gguf", 9 * GiB}},
            8,
            HfGgufFile{"M-Q6_K_L.gguf", 5 * GiB}},
           {"a split set counts whole", split, 6, HfGgufFile{"M-Q4_K_M-00001-of-00002.gguf", 6 * GiB}},
           {"and does not fit below its total", split, 5.9, std::nullopt},
           {"named by its lowest part even when listed later",
            {split[1], split[0]},
            6,
            HfGgufFile{"M-Q4_K_M-00001-of-00002.gguf", 6 * GiB}},
           {"a lone second part is itself", {split[1]}, 6, HfGgufFile{"M-Q4_K_M-00002-of-00002.gguf", 3 * GiB}},
           {"no pattern: the largest, the later of equal sizes",
            {{"M-F16.gguf", 4 * GiB}, {"M-BF16.gguf", 4 * GiB}, {"M-F32.gguf", 9 * GiB}},
            8,
            HfGgufFile{"M-BF16.gguf", 4 * GiB}},
           {"lower-case pattern", {{"m-q4_k_m.gguf", GiB}}, 8, HfGgufFile{"m-q4_k_m.gguf", GiB}},
           {"mixed case matches no pattern but still fits",
            {{"m-Q4_k_m.gguf", GiB}, {"m-other.gguf", 2 * GiB}},
            8,
            HfGgufFile{"m-other.gguf", 2 * GiB}},
           {"pattern order beats listing order",
            {{"M-IQ2_M.gguf", GiB}, {"M-Q2_K.gguf", GiB}, {"M-Q4_0.gguf", GiB}},
            8,
            HfGgufFile{"M-Q4_0.gguf", GiB}},
           {"a folder name holds the pattern", {{"Q8_0/model.gguf", GiB}}, 2, HfGgufFile{"Q8_0/model.gguf", GiB}},
           {"size 0 never fits", {{"M-Q8_0.gguf", 0}}, 100, std::nullopt},
           {"exactly the budget fits", {{"M-Q8_0.gguf", 2 * GiB}}, 2, HfGgufFile{"M-Q8_0.gguf", 2 * GiB}},
           {"one byte over does not", {{"M-Q8_0.gguf", 2 * GiB + 1}}, 2, std::nullopt},
           {"budget 0", q6_q8, 0, std::nullopt},
           {"negative budget", q6_q8, -1, std::nullopt},
           {"NaN budget", q6_q8, std::nan(""), std::nullopt},
           {"empty list", {}, 100, std::nullopt},
       }) {
    // Compares path and size together, so a right name with the size of a single part still fails.
    EXPECT_EQ(select_gguf_file(c.files, c.budget), c.chosen) << c.what;
  }
}

TEST(GgufListing, ElementsReadFromTheBody) {
  // In this raw string the two backslashes reach the JSON parser, which reads them as one, so the
  // path tested is a\b.gguf. The elements fail in two ways: an unusable path drops the element,
  // while an unusable size keeps it.
  auto files = parse_gguf_listing(R"([
    {"type": "file", "path": "sub/Model-Q4_K_M.gguf", "size": 100},
    {"path": "no-size.gguf"}, {"path": "negative.gguf", "size": -1}, {"path": "fraction.gguf", "size": 1.5},
    {"path": "text-size.gguf", "size": "7"}, {"path": "huge.gguf", "size": 18446744073709551615},
    {"path": "a/../b.gguf", "size": 1}, {"path": "./b.gguf"}, {"path": "a\\b.gguf"}, {"path": "/b.gguf"},
    {"path": "Model.GGUF"}, {"path": "README.md"}, {"path": ""}, {"path": 5}, {"size": 3}, 7, null, "x.gguf",
    {"type": "directory", "path": "sub", "size": 0}])");
  // A missing, negative, fractional or textual size becomes 0, and selection never picks a size of
  // 0, so such files are listed but not chosen. The huge value is 2^64 - 1 and comes back exactly,
  // which a detour through double would not allow.
  EXPECT_EQ(files, (std::vector<HfGgufFile>{{"sub/Model-Q4_K_M.gguf", 100},
                                            {"no-size.gguf", 0},
                                            {"negative.gguf", 0},
                                            {"fraction.gguf", 0},
                                            {"text-size.gguf", 0},
                                            {"huge.gguf", std::numeric_limits<uint64_t>::max()}}));
  // The whole body has to be one JSON array. An object, text after the closing bracket or a
  // missing bracket empties the result, even though a good element came before the error.
  EXPECT_TRUE(parse_gguf_listing(R"({"path": "a.gguf"})").empty());
  EXPECT_TRUE(parse_gguf_listing(R"([{"path": "a.gguf"}] x)").empty());
  EXPECT_TRUE(parse_gguf_listing(R"([{"path": "a.gguf"})").empty());
  // Whitespace around the array is allowed. This is an ordinary string literal so that \n and \t
  // are real characters.
  EXPECT_EQ(parse_gguf_listing(" [{\"path\": \"a.gguf\"}]\n\t ").size(), 1u);
}

// The id becomes part of a request path, so characters such as "?", "#", "@" and "%" are refused
// because they could change its meaning. There must be exactly one slash with text on both sides,
// and neither side may be "." or ".."; three dots are an ordinary name.
TEST(RepoId, OnlyOwnerAndNameOfPlainCharacters) {
  for (auto [repo, ok] : std::vector<std::pair<std::string, bool>>{
           {"owner/name", true},
           {"unsloth/Qwen3.6-35B-A3B-GGUF", true},
           {"a_b/c.d-e", true},
           {"a/...", true},
           {"name", false},
           {"/name", false},
           {"owner/", false},
           {"a/b/c", false},
           {"../x", false},
           {"owner/..", false},
           {"./x", false},
           {"owner/name?x=1", false},
           {"owner/name#f", false},
           {"user@host/name", false},
           {"owner/na%2Fme", false},
           {"owner/na me", false},
           {"owner\\name", false},
           {"owner/n\u00e4me", false},
           {"", false},
       }) {
    EXPECT_EQ(is_valid_repo_id(repo), ok) << repo;
  }
}

TEST(ModelHub, BaseAddressSetting) {
  // The variable may be set in the environment that started the tests, so it is cleared before the
  // default is checked.
  unsetenv(kModelHubUrlVariable);
  EXPECT_EQ(model_hub_base_url(), "https://huggingface.co");
  // Both trailing slashes have to go, otherwise appending "/api/..." would give a doubled slash.
  setenv(kModelHubUrlVariable, "http://127.0.0.1:8080//", 1);
  EXPECT_EQ(model_hub_base_url(), "http://127.0.0.1:8080");
  // Set but empty counts as not set, so the default returns.
  setenv(kModelHubUrlVariable, "", 1);
  EXPECT_EQ(model_hub_base_url(), "https://huggingface.co");
  // The environment belongs to the whole process, so a value left here would reach later tests
  // that read it.
  unsetenv(kModelHubUrlVariable);
}

// The stand-in hub over a folder of sparse files: sizes are real, contents are holes.
class HubListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel from sharing a folder.
    root_ = fs::temp_directory_path() / ("sizora-hub-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An interrupted earlier run with the same process id may have left files that would show up
    // in the listing.
    fs::remove_all(root_);
    sparse("owner/repo/Model-Q8_0.gguf", 8 * GiB);
    sparse("owner/repo/sub/Model-Q4_K_M.gguf", 5 * GiB);
    sparse("owner/repo/README.md", 10);
    auto hub = testing::FakeModelHub::start(root_);
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, where
    // resetting an empty hub_ does nothing.
    ASSERT_TRUE(hub.ok());
    hub_ = std::move(*hub);
    options_.base_url = hub_->base_url();
  }
  void TearDown() override {
    // The hub goes before its folder, so it does not outlive the files it serves.
    hub_.reset();
    fs::remove_all(root_);
  }
  void sparse(const std::string& rel, uint64_t size) {
    fs::create_directories((root_ / rel).parent_path());
    // Creates the empty file first, since resize_file fails on a path that does not exist.
    std::ofstream(root_ / rel).close();
    fs::resize_file(root_ / rel, size);
  }
  // Reads options_ at the time of the call, so a test changes address or timeout first and then
  // lists.
  std::vector<HfGgufFile> list(const std::string& repo = "owner/repo") { return list_repo_gguf_files(repo, options_); }

  fs::path root_;
  std::unique_ptr<testing::FakeModelHub> hub_;
  ListingOptions options_;
};

TEST_F(HubListing, GgufFilesInTheHubsOrder) {
  EXPECT_EQ(list(), (std::vector<HfGgufFile>{{"Model-Q8_0.gguf", 8 * GiB}, {"sub/Model-Q4_K_M.gguf", 5 * GiB}}));
  auto requests = hub_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // One recursive request brings the file under "sub" as well, so no further request per folder is
  // expected.
  EXPECT_EQ(requests[0].target, "/api/models/owner/repo/tree/main?recursive=true");
}

TEST_F(HubListing, TheSettingNamesTheHub) {
  setenv(kModelHubUrlVariable, hub_->base_url().c_str(), 1);
  EXPECT_EQ(list_repo_gguf_files("owner/repo").size(), 2u);
  unsetenv(kModelHubUrlVariable);
}

TEST_F(HubListing, FaultsGiveAnEmptyList) {
  using Listing = testing::FakeModelHub::Listing;
  EXPECT_TRUE(list("owner/unknown").empty());  // 404
  hub_->set_listing("owner/status", Listing{.status = 500});
  EXPECT_TRUE(list("owner/status").empty());
  hub_->set_listing("owner/object", Listing{.body = R"({"path": "a.gguf", "size": 1})"});
  EXPECT_TRUE(list("owner/object").empty());
  hub_->set_listing("owner/trailing", Listing{.body = R"([{"path": "a.gguf", "size": 1}] [])"});
  EXPECT_TRUE(list("owner/trailing").empty());
  hub_->set_listing("owner/odd", Listing{.body = R"([1, "a.gguf", {"path": ["a.gguf"]}, {"path": "b.gguf", "size": -1}])"});
  // Bad elements do not spoil the rest of the list, and the negative size turns into 0.
  EXPECT_EQ(list("owner/odd"), (std::vector<HfGgufFile>{{"b.gguf", 0}}));
  // Ids that would change the address are never sent.
  for (const char* bad : {"owner/na me", "owner/repo?x=", "owner/repo#x", "a/b/c", "../repo"}) EXPECT_TRUE(list(bad).empty()) << bad;
  // The five requests are those for unknown, status, object, trailing and odd. The five refused
  // ids add none, which shows that they were stopped before anything was sent.
  EXPECT_EQ(hub_->requests().size(), 5u);
  // Nobody listening.
  options_.base_url = "http://127.0.0.1:1";
  EXPECT_TRUE(list().empty());
}

TEST_F(HubListing, BodyLimitCountsChunkedBytes) {
  using Listing = testing::FakeModelHub::Listing;
  // 10485760 bytes. One byte more must give an empty list, not one parsed from a truncated body.
  const uint64_t limit = 10 * 1024 * 1024;
  hub_->set_listing("owner/repo", Listing{.pad_to = limit});
  EXPECT_EQ(list().size(), 2u);  // exactly at the limit
  hub_->set_listing("owner/repo", Listing{.pad_to = limit + 1});
  EXPECT_TRUE(list().empty());
  auto last = hub_->requests().back();
  // The last request was the normal listing, so the empty list comes from its reply and not from
  // an id refused before sending.
  EXPECT_EQ(last.target, "/api/models/owner/repo/tree/main?recursive=true");
}

TEST_F(HubListing, RedirectsAreFollowedTenTimes) {
  using Listing = testing::FakeModelHub::Listing;
  hub_->set_listing("owner/repo", Listing{.redirects = 10});
  EXPECT_EQ(list().size(), 2u);
  hub_->set_listing("owner/repo", Listing{.redirects = 11});
  // The hub's record grows over the whole test, so only the difference belongs to the next call:
  // the first request plus ten followed redirects, 11 in all.
  size_t before = hub_->requests().size();
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(hub_->requests().size() - before, 11u);  // the eleventh redirect is not followed
}

TEST_F(HubListing, ASlowReplyRunsOutOfTime) {
  using Listing = testing::FakeModelHub::Listing;
  hub_->set_listing("owner/repo", Listing{.delay = std::chrono::seconds(30)});
  options_.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(list().empty());
  // The bound lies between the 300 ms limit and the 30 s delay. It leaves room for a slow machine,
  // yet passing it shows that the call did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The default limit is checked as a value, since waiting for it would cost 15 seconds.
  EXPECT_EQ(ListingOptions{}.timeout, std::chrono::seconds(15));
}

}  // namespace
}  // namespace qel::sizora::providers
