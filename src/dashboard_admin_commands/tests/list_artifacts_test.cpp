// Artifact listing entries made from a dashboard reply.
#include <gtest/gtest.h>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/dashboard_admin_commands/list_artifacts.h"

namespace {

using qel::dashboard_admin_commands::list_artifacts::artifact_list_json;

TEST(ListArtifacts, EveryFieldUnderItsKeyAbsentOptionalsAsNull) {
  qel_dashboard::ListArtifactsReply reply;
  auto* a = reply.add_artifacts();
  a->set_id("a1");
  a->set_filename("model.gguf");
  a->set_workspace_id("w");
  a->set_group_id("g");
  a->set_user_id("u");
  a->set_file_size(18446744073709551615ull);
  a->set_uploaded_size(7);
  a->set_status("uploading");
  a->set_is_complete(false);
  a->set_created_at("2026-12-17T10:00:00Z");
  a->set_object_key("k/model.gguf");
  a->set_content_type("application/octet-stream");
  a->set_artifact_endpoint_id("e");
  a->set_artifact_endpoint_name("local");
  a->set_resource_type("model");
  (*a->mutable_metadata())["b"] = "2";
  (*a->mutable_metadata())["a"] = "\"1\"";
  auto* b = reply.add_artifacts();
  b->set_id("a2");

  const auto entries = artifact_list_json(reply.artifacts());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(qel::json::dump(entries[0]),
            R"({"artifactEndpointId":"e","artifactEndpointName":"local","contentType":"application/octet-stream",)"
            R"("createdAt":"2026-12-17T10:00:00Z","fileSize":18446744073709551615,"filename":"model.gguf",)"
            R"("groupId":"g","id":"a1","isComplete":false,"metadata":{"a":"\"1\"","b":"2"},)"
            R"("objectKey":"k/model.gguf","resourceType":"model","status":"uploading","uploadedSize":7,)"
            R"("userId":"u","workspaceId":"w"})");
  EXPECT_EQ(entries[1]["id"], "a2");
  EXPECT_TRUE(entries[1]["groupId"].is_null());
  EXPECT_TRUE(entries[1]["contentType"].is_null());
  EXPECT_TRUE(entries[1]["resourceType"].is_null());
  EXPECT_EQ(entries[1]["metadata"], qel::json::Value::object());
  EXPECT_EQ(entries[1].size(), 16u);
}

}  // namespace
