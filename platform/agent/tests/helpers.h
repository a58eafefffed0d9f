// Shared pieces of the agent tests: a stand-in server with a client for it, and tools.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/agent/agent.h"
#include "platform/agent/stream.h"
#include "testing/fake_openai_server.h"

namespace qel::agent::test {

using nlohmann::json;
using qel::testing::FakeOpenAiServer;
using qel::testing::ScriptedReply;

// A tool answering a fixed text (or failing with a fixed error) and counting its calls.
class FixedTool : public Tool {
 public:
  FixedTool(std::string name, Result<std::string> answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string name() const override { return name_; }
  ToolDefinition definition(const std::string& prompt) const override {
    return {name_, "Tool " + name_ + " for: " + prompt,
            json{{"type", "object"}, {"properties", {{"a", {{"type", "number"}}}}}, {"required", json::array()}}};
  }
  Result<std::string> call(const std::string& arguments) const override {
    ++calls;
    last_arguments = arguments;
    return answer_;
  }
  mutable std::atomic<int> calls{0};
  mutable std::string last_arguments;

 private:
  std::string name_;
  Result<std::string> answer_;
};

// Members are destroyed in reverse order: the server goes first (ending stalled replies), then
// the runtime waits for the stream tasks.
struct ServerFixture : ::testing::Test {
  rt::Runtime runtime;
  std::unique_ptr<FakeOpenAiServer> server;

  // Each test starts its server once: the stand-in may hang when it is destroyed before its
  // listening thread got going, so a server is never replaced right after its start.
  void start(std::string key = {}) {
    auto s = FakeOpenAiServer::start({std::move(key), {"test"}});
    ASSERT_TRUE(s.ok()) << s.error().message;
    server = std::move(*s);
  }

  std::shared_ptr<Agent> make_agent(std::string key = {}, std::vector<std::shared_ptr<const Tool>> tools = {}) {
    auto client = Client::create(server->base_url(), std::move(key));
    EXPECT_TRUE(client.ok());
    return std::make_shared<Agent>(AgentBuilder(*client, "test").tools(tools).build());
  }

  ResponseStream stream(std::shared_ptr<const Agent> agent, StreamRequest req) {
    req.runtime = &runtime;
    req.poll_interval = std::chrono::milliseconds(5);
    return stream_chat(std::move(agent), std::move(req));
  }

  // Every item until the stream ends (a generous bound keeps a broken stream from hanging).
  static std::vector<StreamItem> collect(ResponseStream& s) {
    std::vector<StreamItem> items;
    auto deadline = rt::Deadline::after(std::chrono::seconds(20));
    while (true) {
      auto item = s.items.recv(deadline);
      if (!item.ok()) {
        EXPECT_TRUE(rt::is_closed(item.error())) << item.error().message;
        return items;
      }
      items.push_back(std::move(*item));
    }
  }
};

template <class T>
std::vector<T> only(const std::vector<StreamItem>& items) {
  std::vector<T> out;
  for (const auto& i : items) {
    if (const auto* v = std::get_if<T>(&i)) out.push_back(*v);
  }
  return out;
}

}  // namespace qel::agent::test
