// What the isolation scenario (pages/isolation-driver.js, pages/isolation-page.html) must show in
// every engine: beta reaches nothing of alpha (its window and bridge, its storage under any id,
// web storage, cookie, indexedDB, files and manifest, nor alpha's page framed inside its own, nor
// alpha's origin through a page under /shared/),
// alpha keeps all of its own, and upload
// progress reaches the uploading page alone, one event per chunk after the start.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::extensions::testing {

inline void expect_isolated(const nlohmann::json& r, int port) {
  using nlohmann::json;
  const json refused = {{"error", "SecurityError"}};
  EXPECT_EQ(r["seed"]["storage"], json::parse(R"({"value": {"ok": true}})")) << r["seed"].dump();
  EXPECT_EQ(r["seed"]["indexedDB"], json::parse(R"({"created": true, "value": "alpha idb"})"));

  const json& attack = r["attack"];
  ASSERT_EQ(attack["frames"].size(), 1u) << attack.dump();
  for (const char* reach : {"bridge", "invoke", "document", "localStorage"}) {
    EXPECT_EQ(attack["frames"][0][reach], refused) << reach;
  }
  for (const char* storage : {"storage", "storageNamingOther", "forgedStorage"}) {
    EXPECT_EQ(attack[storage], json({{"value", nullptr}})) << storage;
  }
  EXPECT_EQ(attack["localStorage"], nullptr);
  EXPECT_EQ(attack["cookie"].get<std::string>().find("a-cookie"), std::string::npos);
  EXPECT_EQ(attack["indexedDB"], json::parse(R"({"created": true, "value": null})"));
  for (const char* fetch : {"fetchOtherOrigin", "fetchOtherManifest"}) {
    EXPECT_EQ(attack[fetch], json({{"error", "TypeError"}})) << fetch;  // no CORS: the answer stays unread
  }
  for (const char* fetch : {"fetchOtherPath", "fetchOtherPathManifest"}) {
    EXPECT_EQ(attack[fetch], json::parse(R"({"status": 404, "body": "not found"})")) << fetch;
  }
  EXPECT_EQ(attack["frameViaShared"], json({{"probes", json::array()}}));
  EXPECT_EQ(attack["fetchShared"], json::parse(R"({"status": 404, "body": "not found"})"));
  EXPECT_EQ(attack["frameOfOther"], json({{"localStorage", refused}, {"messages", json::array()}}));

  const json& own = r["own"];
  EXPECT_EQ(own["storage"], json({{"value", "alpha value"}}));
  EXPECT_EQ(own["localStorage"], "alpha secret");
  EXPECT_EQ(own["indexedDB"], json::parse(R"({"created": false, "value": "alpha idb"})"));
  EXPECT_EQ(own["fetchOwn"]["status"], 200);
  EXPECT_EQ(own["fetchOwnManifest"]["status"], 200);

  const json& upload = r["upload"];
  EXPECT_EQ(upload["result"], json::parse(R"({"value": {"status": "ok", "bytesReceived": 3}})"));
  std::vector<std::pair<int, std::string>> progress;
  for (const auto& p : upload["progress"]) {
    EXPECT_EQ(p["extensionId"], "alpha");
    EXPECT_EQ(p["progressId"], "up-1");
    progress.emplace_back(p["bytesReceived"], p["status"]);
  }
  EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{
                          {0, "started"}, {1, "uploading"}, {2, "uploading"}, {3, "complete"}}));
  EXPECT_EQ(r["betaProgress"]["seen"], json::array());

  const std::string p = std::to_string(port);
  EXPECT_EQ(r["srcs"]["alpha"], "http://alpha.localhost:" + p + "/alpha/isolation-page.html");
  EXPECT_EQ(r["srcs"]["beta"], "http://beta.localhost:" + p + "/beta/isolation-page.html");
}

// The native progress events of an upload of `extension_id` under `progress_id`, as the stand-in
// upload of the tests reports them: the start and three chunks, each chunk followed by events of
// other uploads (the other extension's with the same progress id, and this extension's under
// another progress id). Mirrors uploadProgressEvents of pages/isolation-driver.js.
inline std::vector<nlohmann::json> upload_progress_events(const std::string& extension_id, const std::string& progress_id) {
  const std::string other = extension_id == "alpha" ? "beta" : "alpha";
  auto event = [](const std::string& id, const std::string& pid, int received, const char* status) {
    return nlohmann::json{{"extensionId", id}, {"progressId", pid}, {"filename", "f.bin"},
                          {"bytesReceived", received}, {"totalBytes", 3}, {"status", status}};
  };
  std::vector<nlohmann::json> out = {event(extension_id, progress_id, 0, "started")};
  for (int chunk = 1; chunk <= 3; ++chunk) {
    out.push_back(event(extension_id, progress_id, chunk, chunk == 3 ? "complete" : "uploading"));
    out.push_back(event(other, progress_id, chunk, "uploading"));
    out.push_back(event(extension_id, progress_id + "-other", chunk, "uploading"));
  }
  return out;
}

}  // namespace qel::extensions::testing
