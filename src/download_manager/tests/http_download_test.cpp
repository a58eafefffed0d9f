// Transfers over loopback: the model-hub stand-in for the faults a real server does not show
// (cut bodies, stalls, ignored ranges, missing lengths, error statuses, presigned links) and
// Debian's nginx as the real peer for sizes, 206 against 200, If-Range and 416.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/http/download.h"
#include "platform/runtime/process.h"
#include "platform/runtime/task.h"
#include "src/download_manager/download_manager.h"
#include "src/download_manager/download_registry.h"
#include "src/download_manager/download_session_runner.h"
#include "src/download_manager/http_download.h"
#include "common/encoding.h"
#include "testing/fake_model_hub.h"
#include "testing/file_bytes.h"
#include "testing/free_port.h"
#include "testing/nginx.h"
#include "testing/quiet_launch.h"

namespace qel::http_download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using encoding::hex_encode;
using qel::testing::FakeModelHub;
using qel::testing::pattern;
using qel::testing::slurp;
using qel::testing::write_file;

url::Url parse(const std::string& text) { return url::Url::parse(text).value(); }

// Every progress value of a batch until its channel closes.
std::vector<int> drain(const DownloadBatch& batch, rt::Duration limit = 30s) {
  std::vector<int> values;
  while (true) {
    auto v = batch.progress.recv(rt::Deadline::after(limit));
    if (!v.ok()) {
      EXPECT_TRUE(rt::is_closed(v.error())) << "the batch did not end: " << v.error().message;
      return values;
    }
    values.push_back(*v);
  }
}

// Percentages below 100, rising when one file sends them, then the closing value.
void expect_rising_then(const std::vector<int>& values, int last, bool one_file = true) {
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), last);
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    EXPECT_LT(values[i], 100);
    if (i > 0 && one_file) {
      EXPECT_GT(values[i], values[i - 1]);
    }
  }
}

TEST(HttpDownloadHeaders, LengthsTotalsAndPresignedLinks) {
  struct Case {
    std::string value;
    std::optional<uint64_t> length;
  };
  const Case lengths[] = {{"1024", 1024},   {"+1024", 1024}, {"1e3", std::nullopt},
                          {"-1", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
                          {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
                          {"12\x7f", std::nullopt}};
  for (const auto& c : lengths) {
    EXPECT_EQ(content_length({{"content-length", c.value}}), c.length) << c.value;
    EXPECT_EQ(content_range_total({{"Content-Range", "bytes 0-0/" + c.value}}), c.length) << c.value;
  }
  EXPECT_EQ(content_range_total({{"Content-Range", "bytes 0-0/*"}}), std::nullopt);
  EXPECT_EQ(content_range_total({{"Content-Range", "4096"}}), std::nullopt);
  EXPECT_EQ(content_length({{"Content-Length", "5"}, {"Content-Length", "6"}}), 5u);

  const std::pair<std::string, bool> links[] = {
      {"https://s3.test/b/k?X-Amz-Algorithm=a&X-Amz-Signature=abc", true},
      {"https://s3.test/b/k?X%2DAmz%2DSignature=abc", true},
      {"https://s3.test/b/k?x-amz-signature=abc", false},
      {"https://s3.test/b/k?a=X-Amz-Signature", false},
      {"https://s3.test/b/k", false},
  };
  for (const auto& [link, presigned] : links) EXPECT_EQ(is_presigned_s3_url(parse(link)), presigned) << link;
  EXPECT_EQ(loggable(parse("https://s3.test/b/k?X-Amz-Signature=abc#f")), "https://s3.test/b/k#f");
}

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    dir_ = fs::temp_directory_path() / ("qel-http-download-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "hub");
    auto hub = FakeModelHub::start(dir_ / "hub");
    ASSERT_TRUE(hub.ok()) << hub.error().message;
    hub_ = std::move(*hub);
    options_.manager = &manager_;
    options_.settings.retry_unit = 20ms;
  }
  void TearDown() override {
    hub_.reset();
    nginx_.reset();
    fs::remove_all(dir_);
  }

  // A hub file "o/r/<name>" with `bytes`; its address.
  std::string hub_file(const std::string& name, const std::string& bytes) {
    write_file(dir_ / "hub" / "o" / "r" / name, bytes);
    return hub_->file_url("o/r", name);
  }
  std::string nginx_file(const std::string& name, const std::string& bytes) {
    write_file(dir_ / "www" / name, bytes);
    if (!nginx_) {
      auto nginx = qel::testing::Nginx::start(dir_ / "www", dir_ / "nginx");
      EXPECT_TRUE(nginx.ok()) << nginx.error().message;
      if (nginx.ok()) nginx_ = std::move(*nginx);
    }
    return nginx_ ? nginx_->base_url() + "/" + name : "http://127.0.0.1:9/" + name;
  }
  fs::path out(const std::string& name) const { return dir_ / "models" / name; }
  // The temporary file of `name` as an earlier run left it: its bytes and the hub's validator.
  void leave_partial(const std::string& name, const std::string& bytes, uint64_t remote_size) {
    const fs::path part = download_manager::partial_download_path(out(name));
    write_file(part, bytes);
    ASSERT_TRUE(write_partial_validators(partial_validator_path(part),
                                         {"\"" + std::to_string(remote_size) + "\"", ""}).ok());
  }
  Result<DownloadBatch> start(std::vector<HttpDownloadRequest> requests, std::optional<std::string> id = "d1") {
    return start_download_batch(std::move(requests), std::move(id), options_);
  }
  std::vector<std::string> ranges_asked() const {
    std::vector<std::string> out;
    for (const auto& r : hub_->requests()) {
      if (r.method == "GET") out.push_back(r.has_header("range") ? r.header("range") : "-");
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<FakeModelHub> hub_;
  std::unique_ptr<qel::testing::Nginx> nginx_;
  download_manager::DownloadManager manager_;
  BatchOptions options_;
};

TEST_F(Transfers, ProbeErrorsStartNothing) {
  const std::string a = hub_file("a.bin", pattern(100));
  const std::string b = hub_file("b.bin", pattern(100));
  hub_->set_fault("o/r/b.bin", {.status = 404});
  auto r = start({{parse(a), out("a.bin")}, {parse(b), out("b.bin")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to HEAD " + b + ": 404 Not Found");
  EXPECT_TRUE(ranges_asked().empty());  // no file was fetched, not even the first

  auto refused = start({{parse("http://127.0.0.1:9/x.bin"), out("x.bin")}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Failed to HEAD http://127.0.0.1:9/x.bin: Couldn't connect to server");

  // An empty list needs no server: 100, then the end.
  auto empty = start({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(drain(*empty), std::vector<int>{100});
}

TEST_F(Transfers, ASizedFileArrivesWithRisingPercentagesAndNoTemporaryFileLeft) {
  const std::string bytes = pattern(3 << 20);
  auto batch = start({{parse(hub_file("m.gguf", bytes)), out("sub/m.gguf")}});
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  expect_rising_then(drain(*batch), 100);
  EXPECT_TRUE(slurp(out("sub/m.gguf")) == bytes);
  EXPECT_FALSE(fs::exists(download_manager::partial_download_path(out("sub/m.gguf"))));
  EXPECT_EQ(manager_.transfer_count("d1"), 0u);
  // Present with the probed size: counted at once, not fetched again.
  const size_t gets = ranges_asked().size();
  auto again = start({{parse(hub_file("m.gguf", bytes)), out("sub/m.gguf")}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(drain(*again), (std::vector<int>{99, 100}));
  EXPECT_EQ(ranges_asked().size(), gets);
}

// The transfer faults of the stand-in, one file each: what the requests asked for, and the file.
TEST_F(Transfers, ResumesAndRestartsAfterFaults) {
  struct Case {
    std::string name;
    size_t kept;  // bytes of the right file already in the temporary file
    FakeModelHub::Fault fault;
    std::vector<std::string> ranges;
  };
  const size_t size = 200000;
  const Case cases[] = {
      {"resume from the temporary file", 50000, {}, {"bytes=50000-"}},
      {"a cut body resumes from what arrived", 0, {.cut_after = 70000, .times = 1}, {"-", "bytes=70000-"}},
      {"a server that ignores the range starts over", 50000, {.ignore_range = true}, {"bytes=50000-"}},
      {"a complete temporary file answered 416 is put in place", size, {}, {"bytes=200000-"}},
      {"an empty temporary file asks for everything", 0, {}, {"-"}},
  };
  const std::string bytes = pattern(size, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clear_faults();
    const std::string url = hub_file("f.bin", bytes);
    fs::remove(out("f.bin"));
    if (c.kept || c.name.find("empty") != std::string::npos) leave_partial("f.bin", bytes.substr(0, c.kept), size);
    const size_t before = ranges_asked().size();
    if (c.fault.cut_after || c.fault.ignore_range) hub_->set_fault("o/r/f.bin", c.fault);
    auto batch = start({{parse(url), out("f.bin")}});
    ASSERT_TRUE(batch.ok()) << batch.error().message;
    auto values = drain(*batch);
    EXPECT_EQ(values.back(), 100);
    if (c.kept && c.kept < size && !c.fault.ignore_range) {
      EXPECT_GE(values.front(), 25);  // the kept bytes count at once
    }
    auto asked = ranges_asked();
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<long>(before), asked.end()), c.ranges);
    EXPECT_TRUE(slurp(out("f.bin")) == bytes);
  }
}

// A stall, then a stop: no error token, the closing 100, the bytes kept; the next batch resumes.
TEST_F(Transfers, AStopEndsAStalledTransferAndTheNextBatchResumes) {
  const std::string bytes = pattern(500000, 3);
  const std::string url = hub_file("s.bin", bytes);
  hub_->set_fault("o/r/s.bin", {.stall_after = 100000, .times = 1});
  auto batch = start({{parse(url), out("s.bin")}});
  ASSERT_TRUE(batch.ok());
  auto reader = rt::spawn([&] { return drain(*batch, 10s); });  // a reader that keeps reading
  const fs::path part = download_manager::partial_download_path(out("s.bin"));
  // Stalled: the temporary file has bytes and stops growing.
  uint64_t kept = 0;
  for (int i = 0, still = 0; i < 1000 && still < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    std::error_code ec;
    const uint64_t now = fs::exists(part) ? fs::file_size(part, ec) : 0;
    still = now > 0 && now == kept ? still + 1 : 0;
    kept = now;
  }
  ASSERT_GT(kept, 0u);
  ASSERT_LE(kept, 100000u);
  auto stopped = manager_.stop_download_by_file("s.bin", false);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  auto values = reader.join().value();
  // A stopped file is not in place: the batch ends without 100, and without 101.
  EXPECT_EQ(std::count(values.begin(), values.end(), 100), 0);
  EXPECT_EQ(std::count(values.begin(), values.end(), 101), 0);
  EXPECT_EQ(fs::file_size(part), kept);
  EXPECT_FALSE(fs::exists(out("s.bin")));

  auto next = start({{parse(url), out("s.bin")}});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(drain(*next).back(), 100);
  EXPECT_EQ(ranges_asked().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(slurp(out("s.bin")) == bytes);
}

TEST_F(Transfers, FilesThatCannotArriveGiveUpWithTheErrorToken) {
  // A folder at the output path: the rename fails on every attempt.
  const std::string a = hub_file("dir.bin", pattern(1000));
  fs::create_directories(out("dir.bin"));
  auto batch = start({{parse(a), out("dir.bin")}});
  ASSERT_TRUE(batch.ok());
  auto values = drain(*batch);
  EXPECT_EQ(values.back(), 101);
  EXPECT_EQ(std::count(values.begin(), values.end(), 100), 0);
  EXPECT_TRUE(fs::is_directory(out("dir.bin")));

  // A server that cuts every reply and ignores ranges: the file never grows past the first cut.
  const std::string b = hub_file("cut.bin", pattern(100000));
  hub_->set_fault("o/r/cut.bin", {.ignore_range = true, .cut_after = 1000});
  auto cut = start({{parse(b), out("cut.bin")}});
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(drain(*cut).back(), 101);
  EXPECT_LE(ranges_asked().size(), 8u + 4u);

  // A temporary file longer than the remote file: 416, discarded once, then fetched afresh.
  const std::string c = hub_file("long.bin", pattern(1000));
  leave_partial("long.bin", pattern(5000), 1000);
  auto longer = start({{parse(c), out("long.bin")}});
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(drain(*longer).back(), 100);
  EXPECT_TRUE(slurp(out("long.bin")) == pattern(1000));
}

// A file of a session that gives up does not stop the session's other files: they complete and
// move into place, and the session's failure names the error of the file that gave up.
TEST_F(Transfers, AFileThatGivesUpLeavesTheSessionsOtherFilesToComplete) {
  const std::string good = pattern(400000, 4);
  const std::string good_url = hub_file("good.bin", good);
  hub_->set_fault("o/r/good.bin", {.stall_after = 100000, .times = 1});
  const std::string bad_url = hub_file("bad.bin", pattern(1000));
  fs::create_directories(out("bad.bin"));  // a folder where the file should go: every rename fails
  download_events::DownloadRegistry registry;
  download_session_runner::RunnerContext ctx;
  ctx.registry = &registry;
  ctx.manager = &manager_;
  ctx.transfer = options_.settings;
  auto session = rt::spawn([&] {
    return download_session_runner::run_download_session(
        ctx, {{parse(good_url), out("good.bin")}, {parse(bad_url), out("bad.bin")}},
        [](const download_events::DownloadStateEvent&) {}, "d1");
  });
  // The file that cannot arrive tries again and again, then gives up while the other is held.
  auto bad_gets = [&] {
    size_t n = 0;
    for (const auto& r : hub_->requests()) n += r.method == "GET" && r.target.find("bad.bin") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 3000 && bad_gets() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(bad_gets(), 3u);
  for (int i = 0; i < 3000 && manager_.transfer_count("d1") != 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(manager_.transfer_count("d1"), 1u);
  hub_->release_stalls();
  auto outcome = session.join();
  ASSERT_FALSE(outcome.ok());
  // Paths in their display form, unquoted.
  EXPECT_EQ(outcome.error().message, "download failed: Failed to rename temporary file " +
                                         download_manager::partial_download_path(out("bad.bin")).string() + " to " +
                                         out("bad.bin").string() + ": Is a directory");
  EXPECT_TRUE(slurp(out("good.bin")) == good);
  EXPECT_EQ(manager_.transfer_count("d1"), 0u);
}

// While a transfer writes a file, no other batch writes its output, its temporary file or the
// temporary file's validator (by any name of them): the other batch is refused before it sends
// anything and holds nothing afterwards; the first file arrives whole, and once it is in place
// the path is free again.
TEST_F(Transfers, AFileBeingWrittenIsNotSharedWithAnotherBatch) {
  const std::string first = pattern(400000, 31), second = pattern(300000, 32);
  const std::string a = hub_file("a.bin", first), b = hub_file("b.bin", second);
  hub_->set_fault("o/r/a.bin", {.stall_after = 100000, .times = 1});
  const fs::path part = download_manager::partial_download_path(out("x.bin"));
  const fs::path validator = partial_validator_path(part);
  auto running = start({{parse(a), out("x.bin")}}, "d1");
  ASSERT_TRUE(running.ok()) << running.error().message;
  auto reader = rt::spawn([&] { return drain(*running); });
  for (int i = 0; i < 1000 && !(fs::exists(part) && fs::file_size(part) > 0); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(part));
  fs::create_directory_symlink(dir_ / "models", dir_ / "alias");
  const size_t requests_before = hub_->requests().size();

  struct Case {
    std::vector<fs::path> outputs;
    std::optional<std::string> id;
    fs::path named;  // the path the refusal names
  };
  const Case cases[] = {
      {{out("x.bin")}, "d2", out("x.bin")},
      {{out("x.bin")}, std::nullopt, out("x.bin")},
      {{part}, "d2", part},
      {{validator}, std::nullopt, validator},
      {{out("sub/../x.bin")}, "d2", out("sub/../x.bin")},
      {{dir_ / "alias" / "x.bin"}, "d2", dir_ / "alias" / "x.bin"},
      {{out("y.bin"), out("x.bin")}, "d2", out("x.bin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named.string());
    std::vector<HttpDownloadRequest> requests;
    for (const auto& o : c.outputs) requests.push_back({parse(b), o});
    auto refused = start(requests, c.id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Another download is already writing " + c.named.string());
  }
  EXPECT_EQ(hub_->requests().size(), requests_before);
  // The refused batch of two holds nothing: its other file is free.
  auto other = start({{parse(b), out("y.bin")}}, "d3");
  ASSERT_TRUE(other.ok()) << other.error().message;
  EXPECT_EQ(drain(*other).back(), 100);
  EXPECT_TRUE(slurp(out("y.bin")) == second);

  hub_->release_stalls();
  EXPECT_EQ(reader.join().value().back(), 100);
  EXPECT_TRUE(slurp(out("x.bin")) == first);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(validator));
  auto after = start({{parse(b), out("x.bin")}}, "d2");
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(drain(*after).back(), 100);
  EXPECT_TRUE(slurp(out("x.bin")) == second);
}

// A stop with deletion deletes a temporary file only while nobody writes it: once the stopped
// transfer let go, a new batch that took the file over keeps it.
TEST_F(Transfers, AStopWithDeletionLeavesATemporaryFileThatAnotherBatchNowWrites) {
  const std::string bytes = pattern(400000, 33);
  const std::string a = hub_file("a.bin", bytes);
  hub_->set_fault("o/r/a.bin", {.stall_after = 100000, .times = 2});
  const fs::path part = download_manager::partial_download_path(out("x.bin"));
  auto first = start({{parse(a), out("x.bin")}}, "d1");
  ASSERT_TRUE(first.ok());
  for (int i = 0; i < 1000 && !(fs::exists(part) && fs::file_size(part) > 0); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(manager_.stop_download_session("d1", false).ok());  // a pause: the file stays
  const auto paused = drain(*first);
  EXPECT_EQ(std::count(paused.begin(), paused.end(), 100), 0);  // stopped, not complete
  auto second = start({{parse(a), out("x.bin")}}, "d2");
  ASSERT_TRUE(second.ok()) << second.error().message;
  auto reader = rt::spawn([&] { return drain(*second); });
  for (int i = 0; i < 1000 && manager_.transfer_count("d2") == 0; ++i) std::this_thread::sleep_for(5ms);
  // The paused session is cancelled: its remembered temporary file is now the running batch's.
  EXPECT_FALSE(manager_.discard_partials("d1"));
  EXPECT_TRUE(fs::exists(part));
  hub_->release_stalls();
  EXPECT_EQ(reader.join().value().back(), 100);
  EXPECT_TRUE(slurp(out("x.bin")) == bytes);
}

TEST_F(Transfers, TwoFilesWithOneNameInOneBatchBothArrive) {
  const std::string one = pattern(300000, 1), two = pattern(200000, 2);
  hub_file("x/same.bin", one);
  hub_file("y/same.bin", two);
  hub_->set_fault("o/r/x/same.bin", {.cut_after = 100000, .times = 1});
  auto batch = start({{parse(hub_->file_url("o/r", "x/same.bin")), out("x/same.bin")},
                      {parse(hub_->file_url("o/r", "y/same.bin")), out("y/same.bin")}});
  ASSERT_TRUE(batch.ok());
  // Each file sends its own rising percentages; together they may go down.
  expect_rising_then(drain(*batch), 100, false);
  EXPECT_TRUE(slurp(out("x/same.bin")) == one);
  EXPECT_TRUE(slurp(out("y/same.bin")) == two);
  EXPECT_EQ(manager_.transfer_count("d1"), 0u);
}

TEST_F(Transfers, UnknownSizesAndPresignedLinks) {
  // No Content-Length: an unknown size, fetched without size checks and without percentages.
  const std::string bytes = pattern(150000, 5);
  const std::string url = hub_file("n.bin", bytes);
  hub_->set_fault("o/r/n.bin", {.no_content_length = true});
  auto remote = probe_remote_size(http::Client(), parse(url));
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(remote->size, std::nullopt);
  auto batch = start({{parse(url), out("n.bin")}});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(drain(*batch), std::vector<int>{100});
  EXPECT_TRUE(slurp(out("n.bin")) == bytes);

  // A presigned link is probed with a one-byte range, and fetched from there.
  hub_->clear_faults();
  hub_->set_redirects(true);
  const std::string resolve = hub_file("p.bin", bytes);
  auto redirected = http::Client().send({.method = http::Method::Head, .url = resolve});
  ASSERT_TRUE(redirected.ok());
  const std::string presigned = std::string(redirected->header("Location").value_or(""));
  ASSERT_TRUE(is_presigned_s3_url(parse(presigned))) << presigned;
  auto probed = probe_remote_size(http::Client(), parse(presigned));
  ASSERT_TRUE(probed.ok()) << probed.error().message;
  EXPECT_EQ(probed->size, bytes.size());
  EXPECT_EQ(ranges_asked().back(), "bytes=0-0");
  auto via_redirect = start({{parse(resolve), out("p.bin")}});
  ASSERT_TRUE(via_redirect.ok());
  EXPECT_EQ(drain(*via_redirect).back(), 100);
  EXPECT_TRUE(slurp(out("p.bin")) == bytes);
}

// nginx: a resume carries the validator stored beside the temporary file. Bytes of another
// version (the stored validator is not the one nginx's HEAD shows) start over before any Range is
// sent; without a stored validator, or with only a weak one, nothing proves the version and the
// file starts over at once.
TEST_F(Transfers, NginxResumesOnlyTheVersionStoredBesideTheTemporaryFile) {
  const std::string bytes = pattern(1 << 20, 11);
  const std::string url = nginx_file("model.gguf", bytes);
  ASSERT_TRUE(nginx_);
  auto head = http::Client().send({.method = http::Method::Head, .url = url});
  ASSERT_TRUE(head.ok());
  const http::Validators current = http::validators_of(head->headers);
  ASSERT_EQ(current.etag.front(), '"');  // nginx's strong ETag
  ASSERT_FALSE(current.last_modified.empty());

  const fs::path part = download_manager::partial_download_path(out("model.gguf"));
  const fs::path stored = partial_validator_path(part);
  struct Case {
    std::string name;
    std::string on_disk;
    std::optional<http::Validators> validators;
    std::string request;  // what nginx logged for the transfer
  };
  const std::string range = "range=bytes=400000-";
  const Case cases[] = {
      {"same ETag resumes", bytes.substr(0, 400000), current, "206 " + range},
      {"same date resumes", bytes.substr(0, 400000), http::Validators{"", current.last_modified}, "206 " + range},
      {"changed ETag starts over", std::string(400000, 'x'), http::Validators{"\"5f5e100-100000\"", ""},
       "200 range=- if-range=-"},
      {"no stored validator starts over", std::string(400000, 'x'), std::nullopt, "200 range=- if-range=-"},
      {"a weak ETag alone starts over", std::string(400000, 'x'), http::Validators{"W/\"5f5e100-100000\"", ""},
       "200 range=- if-range=-"},
      {"empty stored values start over", std::string(400000, 'x'), http::Validators{"", ""}, "200 range=- if-range=-"},
      {"complete temporary file", bytes, current, "416 range=bytes=1048576-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out("model.gguf"));
    write_file(part, c.on_disk);
    fs::remove(stored);
    if (c.validators) {
      ASSERT_TRUE(write_partial_validators(stored, *c.validators).ok());
    }
    auto batch = start({{parse(url), out("model.gguf")}});
    ASSERT_TRUE(batch.ok()) << batch.error().message;
    EXPECT_EQ(drain(*batch).back(), 100);
    EXPECT_TRUE(slurp(out("model.gguf")) == bytes);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(stored));
    const auto log = nginx_->access_log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("GET /model.gguf " + c.request), std::string::npos) << log.back();
  }
  // The whole road through nginx, the replaced file included.
  write_file(out("model.gguf"), "an older, shorter file");
  auto batch = start({{parse(url), out("model.gguf")}});
  ASSERT_TRUE(batch.ok());
  expect_rising_then(drain(*batch), 100);
  EXPECT_TRUE(slurp(out("model.gguf")) == bytes);
}

// nginx, slowed after its first 256 KiB: a transfer stopped (as a pause stops it) keeps the
// validator of the version it holds; the remote file is then replaced by another of the same
// size, whose new ETag the resumed batch's probe sees: the kept bytes go, the file is fetched
// from zero without Range and ends as the new file, byte for byte.
TEST_F(Transfers, AFileChangedWhileStoppedEndsAsTheCurrentRemoteFile) {
  write_file(dir_ / "www" / "keep", "");
  auto nginx = qel::testing::Nginx::start(dir_ / "www", dir_ / "nginx",
                                          {.server_directives = "limit_rate_after 256k; limit_rate 48k;"});
  ASSERT_TRUE(nginx.ok()) << nginx.error().message;
  const std::string old_bytes = pattern(512 << 10, 21), new_bytes = pattern(512 << 10, 22);
  write_file(dir_ / "www" / "m.gguf", old_bytes);
  const std::string url = (*nginx)->base_url() + "/m.gguf";
  const fs::path part = download_manager::partial_download_path(out("m.gguf"));

  auto batch = start({{parse(url), out("m.gguf")}});
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  auto reader = rt::spawn([&] { return drain(*batch); });
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (fs::exists(part) && fs::file_size(part, ec) >= (256u << 10)) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(manager_.stop_download_session("d1", false).ok());
  const auto stopped_values = reader.join().value();
  EXPECT_EQ(std::count(stopped_values.begin(), stopped_values.end(), 100), 0);  // stopped, not complete
  ASSERT_FALSE(fs::exists(out("m.gguf")));
  const uint64_t kept = fs::file_size(part);
  ASSERT_GE(kept, 256u << 10);
  ASSERT_LT(kept, 512u << 10);
  auto stored = read_partial_validators(partial_validator_path(part));
  ASSERT_TRUE(stored && !stored->etag.empty());

  write_file(dir_ / "www" / "m.gguf", new_bytes);
  fs::last_write_time(dir_ / "www" / "m.gguf", fs::file_time_type::clock::now() + 1h);
  auto resumed = start({{parse(url), out("m.gguf")}});
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;
  EXPECT_EQ(drain(*resumed).back(), 100);
  EXPECT_TRUE(slurp(out("m.gguf")) == new_bytes);
  const auto log = (*nginx)->access_log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("GET /m.gguf 200 range=- if-range=-"), std::string::npos) << log.back();
}

// A server whose HEAD announces 1,000 bytes and whose GET streams on far past them: the
// temporary file never holds more than the 1,000 bytes, the server sees the client leave, and
// the file gives up with the error token.
TEST_F(Transfers, AnAnnouncedSizeIsALimit) {
  httplib::Server server;
  std::atomic<uint64_t> streamed{0};
  server.Get("/big.bin", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink&) { return true; });
      return;
    }
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      if (streamed >= (64u << 20)) {
        sink.done();
        return true;
      }
      const std::string chunk(64 << 10, 'z');
      streamed += chunk.size();
      return sink.write(chunk.data(), chunk.size());
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  const fs::path part = download_manager::partial_download_path(out("big.bin"));

  auto batch = start({{parse(url), out("big.bin")}});
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(drain(*batch).back(), 101);
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(fs::file_size(part), 1000u);
  EXPECT_TRUE(slurp(part) == std::string(1000, 'z'));
  EXPECT_FALSE(fs::exists(out("big.bin")));
  EXPECT_LT(streamed.load(), 16u << 20);  // every attempt ended near the limit, not at the stream's end
  server.stop();
  serving.join();
}

// Output paths are checked before anything is sent: each names a file, holds no control
// character, and no two entries of a batch name one file.
TEST_F(Transfers, OutputPathsAreCheckedBeforeAnyRequest) {
  const std::string a = hub_file("a.bin", pattern(100));
  struct Case {
    std::vector<fs::path> outputs;
    std::string error;
  };
  const Case cases[] = {
      {{out("x") / ".."}, "output file names no file: "},
      {{out("x") / "."}, "output file names no file: "},
      {{out("x") / ""}, "output file names no file: "},
      {{out(std::string("x\0y.gguf", 8))}, "invalid output file (control character): "},
      {{out("x\ny.gguf")}, "invalid output file (control character): "},
      {{out("x\x7fy.gguf")}, "invalid output file (control character): "},
      {{out("same.bin"), out("sub/../same.bin")}, "duplicate output file: " + out("sub/../same.bin").string()},
      {{out("t.bin.QelTarvelDownload"), out("t.bin")},
       "output file is another output's temporary file: " + out("t.bin.QelTarvelDownload").string()},
      {{out("t.bin"), out("t.bin.QelTarvelDownload.validator")},
       "output file is another output's temporary file: " + out("t.bin.QelTarvelDownload.validator").string()},
  };
  for (const auto& c : cases) {
    std::vector<HttpDownloadRequest> requests;
    for (const auto& o : c.outputs) requests.push_back({parse(a), o});
    auto r = start(requests);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
  }
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "models"));
}

// The validator beside a temporary file is replaced whole: readers meanwhile, and a writer killed
// (SIGKILL) at any moment, leave the old validator or the new one, never a part or an empty file.
constexpr const char* kValidatorWriterEnv = "QEL_TEST_VALIDATOR_WRITER";
const http::Validators kOld{"\"old-version-etag\"", "Tue, 01 Dec 2026 10:00:00 GMT"};
const http::Validators kNew{"\"new\"", ""};
bool one_of_both(const std::optional<http::Validators>& v) {
  return v && ((v->etag == kOld.etag && v->last_modified == kOld.last_modified) ||
               (v->etag == kNew.etag && v->last_modified == kNew.last_modified));
}

// Run as a child by the test below: writes the two validators in turn until it is killed.
TEST(PartialValidators, WriterChild) {
  const char* path = std::getenv(kValidatorWriterEnv);
  if (!path) GTEST_SKIP() << "runs only as the writer of ReplacedWholeUnderReadersAndKills";
  for (uint64_t i = 0;; ++i) (void)write_partial_validators(path, i % 2 ? kNew : kOld);
}

TEST(PartialValidators, ReplacedWholeUnderReadersAndKills) {
  const fs::path dir = fs::temp_directory_path() / ("qel-validators-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "m.gguf.QelTarvelDownload.validator";
  ASSERT_TRUE(write_partial_validators(file, kOld).ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) torn += !one_of_both(read_partial_validators(file));
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_partial_validators(file, i % 2 ? kOld : kNew).ok());
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto child = rt::ChildProcess::spawn({.program = "/proc/self/exe",
                                          .args = {"--gtest_filter=PartialValidators.WriterChild"},
                                          .env = {{kValidatorWriterEnv, file.string()}},
                                          .stdout_mode = rt::Stdio::Null});
    ASSERT_TRUE(child.ok()) << child.error().message();
    const auto written = fs::last_write_time(file);
    for (int i = 0; i < 2000 && fs::last_write_time(file) == written; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(211 * round));
    ASSERT_TRUE(child->signal_group(SIGKILL).ok());
    auto status = child->wait(rt::Deadline::after(10s));
    ASSERT_TRUE(status.ok() && *status && (*status)->signal == SIGKILL);
    EXPECT_TRUE(one_of_both(read_partial_validators(file)));
  }
  fs::remove_all(dir);
}

// A server that accepts connections and never answers: a zero time-out expires at once (it is no
// "no time-out"), a longer one after its length, and a stop ends the check at once.
TEST(Reachability, TimeOutsAndStopsEndTheCheck) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const url::Url silent = parse("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/m.gguf");
  http::Client client;
  auto timed = [&](rt::Duration timeout, const rt::CancellationToken& stop) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(check_url_reachable(client, silent, timeout, stop));
    return std::chrono::steady_clock::now() - t0;
  };
  EXPECT_LT(timed(0s, {}), 2s);
  const auto waited = timed(300ms, {});
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  rt::CancellationToken stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.cancel();
  });
  EXPECT_LT(timed(60s, stop), 10s);
  stopper.join();
  ::close(fd);
}

// ---- a presigned link of a real S3 implementation (npm s3rver) ----

std::string sha256_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<char*>(md), n));
}
std::string hmac(const std::string& key, const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string utc_now() {
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::strftime(now, sizeof now, "%Y%m%dT%H%M%SZ", &utc);
  return now;
}

// A SigV4 query-signed ("presigned") address of `method` on path-style `/bucket/key`, signed at
// `stamp` and valid for an hour.
std::string presign(const std::string& method, const std::string& host, const std::string& path,
                    const std::string& stamp = utc_now()) {
  const std::string date = stamp.substr(0, 8), scope = date + "/us-east-1/s3/aws4_request";
  // Sorted by name; the values need no further encoding but the credential's slashes.
  const std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=S3RVER%2F" + date +
                            "%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=" + stamp +
                            "&X-Amz-Expires=3600&X-Amz-SignedHeaders=host";
  const std::string canonical = method + "\n" + path + "\n" + query + "\nhost:" + host + "\n\nhost\nUNSIGNED-PAYLOAD";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + sha256_hex(canonical);
  std::string key = hmac(hmac(hmac(hmac("AWS4S3RVER", date), "us-east-1"), "s3"), "aws4_request");
  const std::string signature = hmac(key, to_sign);
  return "http://" + host + path + "?" + query + "&X-Amz-Signature=" + hex_encode(signature);
}

TEST_F(Transfers, PresignedLinkOfAnS3ServerIsProbedWithOneByteAndFetched) {
  ASSERT_STRNE(QEL_S3RVER_PATH, "") << "npm s3rver is not installed (scripts/install-deps.sh)";
  const uint16_t port = qel::testing::free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  fs::create_directories(dir_ / "s3");
  auto s3 = rt::ChildProcess::spawn(
      qel::testing::quiet_launch(QEL_S3RVER_PATH, {"-d", (dir_ / "s3").string(), "-a", "127.0.0.1", "-p",
                                                   std::to_string(port), "-s", "--configure-bucket", "models"}));
  ASSERT_TRUE(s3.ok()) << s3.error().message();
  http::Client client;
  const std::string bytes = pattern(300000, 13);
  Result<http::Response, http::HttpError> put = Err(http::HttpError{});
  for (int i = 0; i < 500; ++i) {  // until it listens
    put = client.send({.method = http::Method::Put, .url = presign("PUT", host, "/models/q/m.gguf"), .body = bytes});
    if (put.ok()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(put.ok()) << put.error().detail;
  ASSERT_TRUE(put->success()) << put->status << " " << put->body;

  const std::string link = presign("GET", host, "/models/q/m.gguf");
  ASSERT_TRUE(is_presigned_s3_url(parse(link)));
  auto probed = probe_remote_size(client, parse(link));
  ASSERT_TRUE(probed.ok()) << probed.error().message;
  EXPECT_EQ(probed->size, bytes.size());  // from "Content-Range: bytes 0-0/300000"
  auto batch = start({{parse(link), out("s3/m.gguf")}});
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(drain(*batch).back(), 100);
  EXPECT_TRUE(slurp(out("s3/m.gguf")) == bytes);

  // An expired link is refused at the probe.
  const std::string expired = presign("GET", host, "/models/q/m.gguf", "20200101T000000Z");
  auto refused = probe_remote_size(client, parse(expired));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Failed to probe " + expired + " with GET range: 403 Forbidden");
}

}  // namespace
}  // namespace qel::http_download
