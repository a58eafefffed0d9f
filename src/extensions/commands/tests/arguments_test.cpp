/*
 * Pins how the records of command arguments are read from JSON: which shapes are accepted, and the
 * exact error text for the others. In the tables given to check_reads an empty text means that the
 * JSON must be accepted, while read_ok hands back the record so that its field values and defaults
 * can be checked. A record may come as an object with named keys or as an array in field order,
 * and the two forms differ in how they treat a field that was left out. The texts are compared
 * whole, so a change of wording, field name or field count shows up here.
 */
#include "src/extensions/commands/arguments.h"

#include <gtest/gtest.h>

#include "src/dashboard_admin_commands/artifact_endpoint_payloads.h"
#include "testing/record_cases.h"

namespace {

using namespace qel::extensions::commands;
using qel::testing::check_reads;
using qel::testing::parse_json;
using qel::testing::read_ok;

TEST(ExtensionArgs, UploadFile) {
  // `targetPath` is a second name for `path`, so giving both is a duplicate. Metadata may be left
  // out but not be null, which is why the last row has `{}` in the tenth place; that row fails for
  // its twelfth element, one more than the record has fields.
  check_reads<ExtensionFilesystemUploadFileArgs>({
      {R"(["w"])", ""},
      {R"({"workspaceId": "w", "metadata": {"a": "b"}, "targetPath": "/t"})", ""},
      {R"({})", "missing field `workspaceId`"},
      {R"([])", "invalid length 0, expected struct ExtensionFilesystemUploadFileArgs with 11 elements"},
      {R"({"workspaceId": "w", "path": "/a", "targetPath": "/b"})", "duplicate field `path`"},
      {R"({"workspaceId": "w", "metadata": null})", "invalid type: null, expected a map"},
      {R"({"workspaceId": "w", "metadata": {"a": 1}})", "invalid type: integer `1`, expected a string"},
      {R"(["w",null,null,null,null,null,null,null,null,{},null,null])", "invalid length 12, expected fewer elements in array"},
  });
  const auto a = read_ok<ExtensionFilesystemUploadFileArgs>(R"({"workspaceId": "w", "targetPath": "/t"})");
  EXPECT_EQ(a.path, "/t");
  EXPECT_TRUE(a.metadata.empty());
}

TEST(ExtensionArgs, ListDeleteAndDownloadLink) {
  // The two fields after the workspace may be left out, but a fourth element is too many even when
  // it is null.
  check_reads<ExtensionFilesystemListArgs>({
      {R"(["w"])", ""},
      {R"([])", "invalid length 0, expected struct ExtensionFilesystemListArgs with 3 elements"},
      {R"(["w", null, null, null])", "invalid length 4, expected fewer elements in array"},
  });
  // `artifactId` fills the same field as `fileId`, so the duplicate error below names `fileId`
  // although the first key was the other one.
  const auto d = read_ok<ExtensionFilesystemDeleteArgs>(R"({"workspaceId": "w", "artifactId": "a", "targetPath": "/x"})");
  EXPECT_EQ(d.file_id, "a");
  EXPECT_EQ(d.path, "/x");
  check_reads<ExtensionFilesystemDownloadLinkArgs>({
      {R"({"workspaceId": "w", "artifactId": "a", "fileId": "f"})", "duplicate field `fileId`"},
      {R"({"workspaceId": "w", "FileId": "f"})", ""},
      {R"([])", "invalid length 0, expected struct ExtensionFilesystemDownloadLinkArgs with 3 elements"},
  });
  check_reads<ExtensionFilesystemDeleteArgs>({
      {R"([])", "invalid length 0, expected struct ExtensionFilesystemDeleteArgs with 3 elements"},
  });
}

TEST(ExtensionArgs, SendEmail) {
  // Array order is to, cc, subject, html. In `["a"]` the absent cc takes its default, so reading
  // fails at the subject, after two places: hence "invalid length 2" for an array of one element.
  check_reads<ExtensionSendEmailArgs>({
      {R"({"subject": "s"})", "missing field `to`"},
      {R"({"to": "a", "html": "h"})", "missing field `subject`"},
      {R"({"to": "a", "subject": "s"})", "missing field `html`"},
      {R"(["a"])", "invalid length 2, expected struct ExtensionSendEmailArgs with 7 elements"},
      {R"({"to": "a", "subject": "s", "html": "h", "cc": null})", "invalid type: null, expected a sequence"},
      {R"({"to": "a", "subject": "s", "html": "h", "ccAuthenticatedUser": null})",
       "invalid type: null, expected a boolean"},
      {R"({"to": ["a"], "subject": "s", "html": "h"})", "invalid type: sequence, expected a string"},
  });
  // The three flags do not share one default: copy and reply-to are on when absent, the sender
  // flag is off.
  const auto e = read_ok<ExtensionSendEmailArgs>(R"({"to": "a", "subject": "s", "html": "h"})");
  EXPECT_TRUE(e.cc.empty());
  EXPECT_TRUE(e.cc_authenticated_user);
  EXPECT_TRUE(e.reply_to_authenticated_user);
  EXPECT_FALSE(e.from_authenticated_user);
  // An array that ends after the html gets the same defaults as an object without those keys.
  const auto short_array = read_ok<ExtensionSendEmailArgs>(R"(["a", [], "s", "h"])");
  EXPECT_TRUE(short_array.cc_authenticated_user);
}

TEST(ExtensionArgs, PayloadTextNamesTheCommand) {
  // The payload is an already parsed value, so the text carries no line and column.
  auto r = read_extension_args<ExtensionFilesystemListArgs>("filesystem_list_dir", parse_json("{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "filesystem_list_dir invalid payload: missing field `workspaceId`");
  EXPECT_EQ(read_extension_args<ExtensionFilesystemListArgs>("filesystem_list_dir", parse_json(R"({"workspaceId":"w"})"))
                ->workspace_id,
            "w");
}

TEST(DashboardArgs, InstallRequestAndArtifactEndpointPayloads) {
  // The fifth place is the package URL. An object may omit it, but an array has to hold the place
  // with null: four elements fail exactly there, with length 4.
  check_reads<DashboardExtensionInstallRequest>({
      {R"(["d", "e", "n", "v", null, "p", "s"])", ""},
      {R"({"dashboardExtensionId": "d", "extensionId": "e", "name": "n", "version": "v", "payloadUrl": "p",
           "payloadSha256": "s"})", ""},
      {R"(["d", "e", "n", "v"])", "invalid length 4, expected struct DashboardExtensionInstallRequest with 7 elements"},
      {R"({"dashboardExtensionId": "d"})", "missing field `extensionId`"},
  });
  using qel::dashboard_admin_commands::create_artifact_endpoint::CreateArtifactEndpointPayload;
  using qel::dashboard_admin_commands::update_artifact_endpoint::UpdateArtifactEndpointPayload;
  // An empty string counts as given, so a blank region passes while a missing public URL does not.
  check_reads<CreateArtifactEndpointPayload>({
      {R"({"workspaceId": "w", "provider": "s3", "name": "n", "region": "", "bucket": "b", "publicBaseUrl": "",
           "pathStyle": true, "keyPrefix": "", "setActive": false})", ""},
      {R"({"workspaceId": "w", "provider": "s3", "name": "n", "region": "", "bucket": "b", "pathStyle": true,
           "keyPrefix": "", "setActive": false})", "missing field `publicBaseUrl`"},
      {R"({"workspaceId": "w", "provider": "s3", "name": "n", "region": "", "bucket": "b", "publicBaseUrl": "",
           "pathStyle": true, "keyPrefix": ""})", "missing field `setActive`"},
  });
  // The final flag has no default: 13 elements are one too few even though the places 5, 11 and 12
  // may be null.
  check_reads<UpdateArtifactEndpointPayload>({
      {R"(["w","e","p","n",null,"r","b","u",false,"k",null,null,false,false])", ""},
      {R"(["w","e","p","n",null,"r","b","u",false,"k",null,null,false])",
       "invalid length 13, expected struct UpdateArtifactEndpointPayload with 14 elements"},
      {R"({"workspaceId": "w"})", "missing field `endpointId`"},
  });
}

}  // namespace
