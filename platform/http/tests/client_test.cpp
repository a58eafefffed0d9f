// The client's fault handling against the stand-in model hub on loopback: a body that stalls,
// a transfer cancelled in mid-body and resumed, redirects by policy, and the transport texts.
#include <chrono>
#include <future>
#include <thread>

#include "common/flush_batch.h"
#include "platform/http/client.h"
#include "platform/http/download.h"
#include "platform/http/tests/helpers.h"
#include "testing/descriptors.h"
#include "testing/fake_model_hub.h"
#include "testing/fake_web_server.h"
#include "testing/free_port.h"
#include "testing/loopback_http.h"

namespace qel::http::testing {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ClientTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "hub" / "owner" / "repo");
    model_ = pattern(256 * 1024);
    write_file(dir_ / "hub" / "owner" / "repo" / "m.gguf", model_);
    auto hub = qel::testing::FakeModelHub::start(dir_ / "hub");
    ASSERT_TRUE(hub.ok()) << hub.error().message;
    hub_ = std::move(*hub);
    url_ = hub_->file_url("owner/repo", "m.gguf");
  }
  void TearDown() override {
    hub_.reset();
    TempDirTest::TearDown();
  }

  std::string model_;
  std::unique_ptr<qel::testing::FakeModelHub> hub_;
  std::string url_;
};

// Time-outs run on the client's clock: nothing passes until the test moves it.
TEST_F(ClientTest, StallTimeOutCountsFromTheLastByteOnTheInjectedClock) {
  hub_->set_fault("owner/repo/m.gguf", {.stall_after = 1000});
  rt::ManualClock clock;
  Client client({.clock = &clock});
  std::atomic<size_t> got{0};
  auto run = std::async(std::launch::async, [&] {
    return client.stream({.url = url_, .timeouts = {.stall = 30s, .total = 1h}, .poll_interval = 5ms},
                         {.on_data = [&](std::string_view b) {
                           got += b.size();
                           return true;
                         }});
  });
  ASSERT_TRUE(eventually([&] { return got == 1000; }));
  clock.advance(29s);
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout) << "gave up before the stall time-out";
  clock.advance(1s);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Stalled);
  EXPECT_EQ(r.error().message, "Timeout was reached");
  EXPECT_EQ(r.error().detail, "Operation too slow. Less than 1 bytes/sec transferred the last 30 seconds");
  EXPECT_EQ(r.error().status, 200);
  EXPECT_EQ(r.error().body_bytes, 1000u);
}

// A reply streamed in many small pieces, with and without a read pause: the sink gets every byte
// in order, and what it asks to flush inside a read is flushed before the client waits for more
// (the server goes on only once it has seen a flush; with no pause there is no batch, and the
// sink flushes at once).
TEST_F(ClientTest, AStreamedReplyIsWholeAndEachReadIsFlushedBeforeTheNextWait) {
  for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(5000)}) {
    SCOPED_TRACE(pause.count());
    std::atomic<bool> flushed{false};
    std::atomic<bool> flushed_in_time{false};
    std::string sent;
    qel::testing::LoopbackHttp server;
    server.server().Get("/events", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Connection", "close");  // the server stops at once, no connection kept open
      res.set_chunked_content_provider("text/event-stream", [&, next = 0](size_t, httplib::DataSink& sink) mutable {
        if (next == 300) {
          sink.done();
          return true;
        }
        // Three pieces, then nothing more until the client has flushed what it read of them.
        if (next == 3) flushed_in_time = eventually([&] { return flushed.load(); });
        else if (next > 3) std::this_thread::sleep_for(200us);
        const std::string piece = "data: piece " + std::to_string(next++) + "\n\n";
        sent += piece;
        return sink.write(piece.data(), piece.size());
      });
    });
    ASSERT_TRUE(server.start().ok());
    std::string body;
    int batched = 0;
    Client client;
    auto reply = client.stream({.url = server.origin() + "/events", .timeouts = {.total = 60s}, .read_pause = pause},
                               {.on_data = [&](std::string_view b) {
                                 body.append(b);
                                 const bool deferred = FlushBatch::defer(&flushed, [&] { flushed = true; });
                                 if (deferred) ++batched;
                                 else flushed = true;
                                 return true;
                               }});
    server.stop();
    ASSERT_TRUE(reply.ok()) << reply.error().detail;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(flushed_in_time) << "what the first read wrote stayed unflushed while the client waited";
    EXPECT_EQ(body, sent);
    EXPECT_EQ(batched > 0, pause.count() > 0);
  }
}

// A cancelled download keeps every byte it wrote; the next one asks for the rest with the
// validator of the first reply and appends it.
TEST_F(ClientTest, CancelledInMidBodyThenResumedWithTheValidator) {
  hub_->set_fault("owner/repo/m.gguf", {.stall_after = 100000, .times = 1});
  const fs::path part = dir_ / "m.gguf.part";
  Client client;
  rt::CancellationToken cancel;
  std::atomic<uint64_t> received{0};
  auto run = std::async(std::launch::async, [&] {
    return client.download({.url = url_, .cancel = cancel},
                           {.path = part, .progress = [&](const DownloadProgress& p) {
                              received = p.received;
                              return true;
                            }});
  });
  ASSERT_TRUE(eventually([&] { return received == 100000; }));
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel.cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s) << "the poll was not woken";
  auto first = run.get();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(slurp(part), model_.substr(0, 100000));

  hub_->release_stalls();
  std::vector<DownloadProgress> seen;
  auto second = client.download({.url = url_}, {.path = part, .if_range = "\"262144\"", .progress = [&](const DownloadProgress& p) {
                                                  seen.push_back(p);
                                                  return true;
                                                }});
  ASSERT_TRUE(second.ok()) << second.error().detail;
  EXPECT_EQ(second->response.status, 206);
  EXPECT_TRUE(second->resumed);
  EXPECT_EQ(second->kept, 100000u);
  EXPECT_EQ(second->received, model_.size() - 100000);
  EXPECT_EQ(second->total, model_.size());
  EXPECT_EQ(second->validators.if_range(), "\"262144\"");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kept + seen.back().received, model_.size());
  EXPECT_EQ(slurp(part), model_);
  auto last = hub_->requests().back();
  EXPECT_EQ(last.headers["range"], "bytes=100000-");
  EXPECT_EQ(last.headers["if-range"], "\"262144\"");
}

// The hub ignores If-Range and answers every range with 206: the bytes are appended only when the
// reply carries the validator that was sent, else the call fails with kind Changed and the file
// keeps exactly what it held.
TEST_F(ClientTest, A206IsAppendedOnlyWithTheValidatorSentInIfRange) {
  const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
  const std::string later = "Tue, 01 Dec 2026 11:00:00 GMT";
  struct Case {
    std::string name;
    std::string sent;  // If-Range
    qel::testing::FakeModelHub::Validators reply;
    bool appended;
  };
  const Case cases[] = {
      {"same strong ETag", "\"A\"", {"\"A\"", date}, true},
      {"same ETag, another date", "\"A\"", {"\"A\"", later}, true},
      {"another ETag", "\"A\"", {"\"B\"", date}, false},
      {"the weak form of the ETag", "\"A\"", {"W/\"A\"", date}, false},
      {"no ETag, the date that is not the validator", "\"A\"", {"", date}, false},
      {"no validator at all", "\"A\"", {"", ""}, false},
      {"same date", date, {"", date}, true},
      {"same date, a new ETag", date, {"\"N\"", date}, true},
      {"another date", date, {"", later}, false},
      {"the date in another letter case", date, {"", "TUE, 01 Dec 2026 10:00:00 GMT"}, false},
      {"no validator after a date", date, {"", ""}, false},
  };
  const fs::path part = dir_ / "m.gguf.part";
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->set_file_validators("owner/repo/m.gguf", c.reply);
    write_file(part, model_.substr(0, 1000));
    auto got = client.download({.url = url_}, {.path = part, .if_range = c.sent});
    EXPECT_EQ(hub_->requests().back().headers["if-range"], c.sent);
    if (c.appended) {
      ASSERT_TRUE(got.ok()) << got.error().detail;
      EXPECT_TRUE(got->resumed);
      EXPECT_EQ(slurp(part), model_);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ErrorKind::Changed) << got.error().message;
    EXPECT_EQ(got.error().status, 206);
    EXPECT_EQ(slurp(part), model_.substr(0, 1000));
  }
}

TEST_F(ClientTest, RedirectsAreFollowedOnlyAsThePolicySays) {
  hub_->set_redirects(true);
  Client client;
  auto cdn_hits = [&] {
    int n = 0;
    for (const auto& r : hub_->requests()) n += r.target.rfind("/cdn/", 0) == 0;
    return n;
  };

  auto refused = client.send({.url = url_});  // no policy: the redirect is the answer
  ASSERT_TRUE(refused.ok()) << refused.error().detail;
  EXPECT_EQ(refused->status, 302);
  EXPECT_NE(refused->header("location").value_or("").find("/cdn/owner/repo/"), std::string_view::npos);
  EXPECT_EQ(cdn_hits(), 0);

  auto https_only = client.send({.url = url_, .redirects = {.max = 10, .https_only = true}});
  ASSERT_FALSE(https_only.ok());
  EXPECT_EQ(https_only.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(cdn_hits(), 0);

  auto followed = client.send({.url = url_, .redirects = {.max = 1}});
  ASSERT_TRUE(followed.ok()) << followed.error().detail;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, model_);
  EXPECT_EQ(cdn_hits(), 1);
}

// Callers answer with libcurl's generic texts, a failure to receive with libcurl's reason after
// it; a proxy in the environment never sees loopback.
TEST_F(ClientTest, TransportFailuresKeepTheLibraryTexts) {
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(qel::testing::free_port())).c_str(), 1);
  Client client;
  auto via_loopback = client.send({.url = url_});
  ASSERT_TRUE(via_loopback.ok()) << via_loopback.error().detail;
  EXPECT_EQ(via_loopback->body, model_);

  auto refused = client.send({.url = "http://127.0.0.1:" + std::to_string(qel::testing::free_port()) + "/x"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
  EXPECT_EQ(refused.error().message, "Couldn't connect to server");
  EXPECT_NE(refused.error().detail.find("127.0.0.1"), std::string::npos) << refused.error().detail;

  hub_->set_fault("owner/repo/m.gguf", {.cut_after = 5000, .times = 1});
  auto cut = client.send({.url = url_});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ErrorKind::Partial);
  EXPECT_EQ(cut.error().message, "Transferred a partial file");
  EXPECT_EQ(cut.error().status, 200);
  EXPECT_EQ(cut.error().body_bytes, 5000u);

  // A connection reset after the head and 3000 bytes of the body.
  auto site = qel::testing::FakeWebServer::start();
  ASSERT_TRUE(site.ok()) << site.error().message;
  (*site)->set_page("/reset", {.body = model_, .reset_after = 3000});
  auto reset = client.send({.url = (*site)->url("/reset")});
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().kind, ErrorKind::Receive);
  EXPECT_EQ(reset.error().message, "Failure when receiving data from the peer (Recv failure: Connection reset by peer)");
  EXPECT_EQ(reset.error().status, 200);
  EXPECT_EQ(reset.error().body_bytes, 3000u);

  auto capped = client.send({.url = url_, .max_body = 1000});
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().kind, ErrorKind::TooLarge);

  hub_->set_fault("owner/repo/m.gguf", {.status = 404});
  auto missing = client.download({.url = url_}, {.path = dir_ / "never"});
  ASSERT_TRUE(missing.ok()) << missing.error().detail;
  EXPECT_EQ(missing->response.status, 404);
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

// With no descriptor left a request fails at once with the cause; a pooled handle keeps working
// for the next request once descriptors are back.
TEST_F(ClientTest, NoDescriptorLeftIsNamedAsTheCause) {
  Client warm;
  ASSERT_TRUE(warm.send({.url = url_}).ok());  // libcurl loaded, a handle pooled
  Client fresh;
  std::optional<Result<Response, HttpError>> refused;
  {
    qel::testing::NoDescriptorLeft full;
    ASSERT_TRUE(full.full());
    refused.emplace(fresh.send({.url = url_}));
  }
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().kind, ErrorKind::Setup);
  EXPECT_EQ(refused->error().message, "could not create an HTTP handle: Too many open files");
  auto again = fresh.send({.url = url_});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->body, model_);
}

}  // namespace
}  // namespace qel::http::testing
