// The pure rules of artifact storage: names, keys, addresses, endpoint settings, link signatures
// and SigV4 signing (against the published example and the npm aws4 signer).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/artifacts/s3_client.h"
#include "qel_dashboard_server/artifacts/sigv4.h"
#include "qel_dashboard_server/artifacts/storage.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"

namespace qel::dashboard_server::artifacts {
namespace {
namespace fs = std::filesystem;
using records::ArtifactStorageConfig;

TEST(ArtifactKeys, SanitizeFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"my model (Q4).gguf", "my_model__Q4_.gguf"}, {"\xC3\xBCn\xC3\xAF" "code.bin", "n_code.bin"},
      {"__a__", "a"}, {"", "model.gguf"}, {"___", "model.gguf"}, {"\xC3\xBC\xC3\xAF", "model.gguf"},
      {"../x", ".._x"}, {"..", ".."}, {"a\xF0\x9F\x98\x80" "b", "a_b"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

TEST(ArtifactKeys, ParseStorageProvider) {
  using P = ArtifactStorageProvider;
  const std::pair<std::string, std::optional<P>> cases[] = {{" S3 ", P::S3},    {"s3", P::S3},     {"LOCAL", P::Local},
                                                            {" local\t", P::Local}, {"", P::S3}, {"  ", P::S3},
                                                            {"gcs", std::nullopt}, {"s3 local", std::nullopt}};
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_storage_provider(in), out) << in;
}

TEST(ArtifactKeys, ObjectKeysAndPublicAddresses) {
  ArtifactStorageConfig c{.provider = "s3", .public_base_url = "https://cdn.example/base", .key_prefix = "/team/"};
  EXPECT_EQ(build_object_key(c, "w1", "g1", "u1", "r1", "a b.gguf"), "team/w1/g1/u1/r1/a_b.gguf");
  EXPECT_EQ(build_object_key(c, "w1", std::nullopt, "u1", "r1", "a b.gguf"), "team/w1/u1/r1/a_b.gguf");
  EXPECT_EQ(build_object_key(c, "", std::nullopt, "u1", "r1", "x"), "team//u1/r1/x");
  EXPECT_EQ(build_object_key(c, "w1", "", "u1", "r1", "a b.gguf"), "team/w1//u1/r1/a_b.gguf");
  c.key_prefix = "///";
  EXPECT_EQ(build_object_key(c, "w1", std::nullopt, "u1", "r1", "m"), "w1/u1/r1/m");
  EXPECT_EQ(object_public_url(c, "k/x"), "https://cdn.example/base/k/x");
  c.public_base_url = "https://cdn.example/";
  EXPECT_EQ(object_public_url(c, "k/x"), "https://cdn.example/k/x");
  c.public_base_url = "";
  EXPECT_EQ(object_public_url(c, "k/x"), "/k/x");
  c.provider = " Local";
  c.public_base_url = "https://ignored/";
  EXPECT_EQ(object_public_url(c, "k/x"), "local://k/x");
  const std::string id = new_uuid_v4();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, new_uuid_v4());
}

TEST(ArtifactKeys, LocalKeyRules) {
  const fs::path root = "/r";
  const std::string unsafe = "Local artifact object key contains an unsafe path component";
  const std::string reserved = "Local artifact object key uses a reserved path";
  const std::pair<std::string, std::string> cases[] = {
      {"a/./b", "/r/a/b"}, {"a//b/", "/r/a/b"}, {"a\\b", "/r/a/b"}, {"", "Local artifact object key cannot be empty"},
      {"/", unsafe}, {".", unsafe}, {"a/../b", unsafe}, {"./a", unsafe}, {"C:x", unsafe}, {"a/C:x", unsafe},
      {"x/.uploads/y", reserved}, {".uploads", reserved}, {"../.uploads", unsafe}, {"/etc/passwd", unsafe}};
  for (const auto& [key, want] : cases) {
    auto r = resolve_local_object_path(root, key);
    EXPECT_EQ(r.ok() ? r->string() : r.error().message, want) << key;
  }
  EXPECT_EQ(local_upload_path(root, "abc")->string(), "/r/.uploads/abc");
  EXPECT_FALSE(local_upload_path(root, "").ok());
  EXPECT_FALSE(local_upload_path(root, "../x").ok());
}

TEST(ArtifactKeys, LinkSignaturesBindKeyAndExpiry) {
  const std::vector<uint8_t> key(32, 9), other(32, 8);
  const std::string sig = local_link_signature(key, "w/a b.gguf", 2000);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(verify_local_link(key, "w/a b.gguf", "2000", sig, 2000));
  EXPECT_FALSE(verify_local_link(key, "w/a b.gguf", "2000", sig, 2001));   // expired
  EXPECT_FALSE(verify_local_link(key, "w/a b.gguf", "2001", sig, 1000));   // another expiry
  EXPECT_FALSE(verify_local_link(key, "w/a c.gguf", "2000", sig, 1000));   // another object
  EXPECT_FALSE(verify_local_link(other, "w/a b.gguf", "2000", sig, 1000)); // another key
  EXPECT_FALSE(verify_local_link(key, "w/a b.gguf", "+2000", sig, 1000));
  EXPECT_FALSE(verify_local_link(key, "w/a b.gguf", "", sig, 1000));
  EXPECT_EQ(encode_object_key("w1/u1/r1/my file~\\\xC3\xA9.gguf"), "w1/u1/r1/my%20file%7E%5C%C3%A9.gguf");
}

TEST(ArtifactEndpointSettings, BuildStorageConfig) {
  using routes::EndpointSettings;
  auto build = [](EndpointSettings s) { return routes::build_artifact_storage_config(s); };
  EndpointSettings s3{.provider = "", .name = " Main ", .endpoint = "  ", .region = " eu-west-1 ", .bucket = " b ",
                      .public_base_url = " HTTPS://Cdn.Example ", .path_style = true, .key_prefix = " /p/q/ ",
                      .access_key_id = "  ", .secret_access_key = " s "};
  auto ok = build(s3);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->first, "Main");
  EXPECT_EQ(ok->second, (ArtifactStorageConfig{.provider = "s3", .region = "eu-west-1", .bucket = "b",
                                              .secret_access_key = "s", .public_base_url = "https://cdn.example/",
                                              .path_style = true, .key_prefix = "p/q"}));
  EndpointSettings local = s3;
  local.provider = " LOCAL ";
  EXPECT_EQ(build(local)->second, (ArtifactStorageConfig{.provider = "local", .key_prefix = "p/q"}));

  auto refused = [&](auto change) {
    EndpointSettings s = s3;
    change(s);
    auto r = build(s);
    return r.ok() ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(refused([](auto& s) { s.name = " \t"; }), "Endpoint name cannot be empty");
  EXPECT_EQ(refused([](auto& s) { s.provider = "gcs"; }), "Artifact storage provider is not supported");
  EXPECT_EQ(refused([](auto& s) { s.region = " "; }), "Endpoint region cannot be empty");
  EXPECT_EQ(refused([](auto& s) { s.bucket = ""; }), "Endpoint bucket cannot be empty");
  EXPECT_EQ(refused([](auto& s) { s.endpoint = "minio.local"; }).rfind("Endpoint URL is not valid: ", 0), 0u);
  EXPECT_EQ(refused([](auto& s) { s.public_base_url = ""; }).rfind("Public base URL is not valid: ", 0), 0u);
  EXPECT_EQ(refused([](auto& s) { s.endpoint = " http://10.0.0.1:9000 "; }), "ok");
}

TEST(ArtifactEndpointSettings, MergeCredential) {
  using routes::merge_credential;
  const std::optional<std::string> none, stored = "old", sent = " new ", blank = "  ";
  EXPECT_EQ(merge_credential(stored, sent, true), none);
  EXPECT_EQ(merge_credential(stored, sent, false), sent);  // as sent, untrimmed
  EXPECT_EQ(merge_credential(stored, blank, false), stored);
  EXPECT_EQ(merge_credential(stored, none, false), stored);
  EXPECT_EQ(merge_credential(none, none, false), none);
}

// The presigned GetObject example of the S3 SigV4 documentation.
TEST(SigV4, PublishedPresignedExample) {
  const sigv4::Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  const std::string query =
      sigv4::presigned_query(creds, "us-east-1", "20130524T000000Z", 86400, "GET", "/test.txt", "examplebucket.s3.amazonaws.com");
  EXPECT_EQ(query,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, ClientAddressing) {
  ArtifactStorageConfig c{.provider = "s3", .endpoint = "http://s3.localhost:9000", .region = "r", .bucket = "bk"};
  auto vhost = S3Client(c).target("a b/`x`/../c");
  ASSERT_TRUE(vhost.ok());
  EXPECT_EQ(vhost->url_base, "http://bk.s3.localhost:9000");
  EXPECT_EQ(vhost->path, "/a%20b/%60x%60/../c");
  c.path_style = true;
  EXPECT_EQ(S3Client(c).target("k")->url_base + S3Client(c).target("k")->path, "http://s3.localhost:9000/bk/k");
  c.path_style = false;
  c.endpoint = "http://127.0.0.1:9000";  // an IP literal cannot carry the bucket
  EXPECT_EQ(S3Client(c).target(std::nullopt)->path, "/bk");
  c.endpoint.reset();
  EXPECT_EQ(S3Client(c).target("k")->url_base, "https://bk.s3.r.amazonaws.com");
  EXPECT_EQ(S3Client(c).target("k")->host, "bk.s3.r.amazonaws.com");
}

TEST(SigV4, DownloadLifetimeIsCheckedBeforeAnyClient) {
  ArtifactStorageConfig c{.provider = "s3", .endpoint = "http://127.0.0.1:1", .region = "r", .bucket = "b"};
  EXPECT_TRUE(create_download_url(c, "k", std::chrono::seconds(604800)).ok());
  auto refused = create_download_url(c, "k", std::chrono::seconds(604800) + std::chrono::nanoseconds(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("Invalid artifact download expiration: ", 0), 0u);
  c.provider = "local";
  auto local = create_download_url(c, "k", std::chrono::hours(24 * 14));
  ASSERT_FALSE(local.ok());  // nothing recorded in this process: the local answer, not the S3 check
  EXPECT_EQ(local.error().message, "Local artifact storage is not initialized for this server");
}

// Header and query signatures of awkward keys, ports and both addressings, compared with what the
// npm aws4 signer computes for the same requests.
TEST(SigV4, AgreesWithTheAws4Signer) {
  const fs::path aws4 = QEL_AWS4_DIR;
  ASSERT_TRUE(fs::exists(aws4 / "node_modules/aws4/aws4.js")) << "npm aws4 is not installed (scripts/install-deps.sh)";
  struct Case {
    std::string method, host, path, query_key, query_value;
    bool presign;
  };
  const Case cases[] = {
      {"PUT", "bucket.s3.localhost:4568", "/key%20with%20spaces/a.gguf", "partNumber", "3", false},
      {"GET", "127.0.0.1:9000", "/bucket/%60tick%60/../x", "", "", false},
      {"POST", "s3.eu-west-1.amazonaws.com", "/b/w/u/r/m.gguf", "uploads", "", false},
      {"DELETE", "bucket.example.com", "/a/./b/..%2520", "uploadId", "x/y+z=", false},
      {"GET", "bucket.s3.localhost:4568", "/key%20with%20spaces/a.gguf", "", "", true},
      {"GET", "127.0.0.1:9000", "/bucket/..%60/x", "", "", true},
  };
  const sigv4::Credentials creds{"AKID/with", "secret+key/="};
  const std::string date = "20240506T070809Z", region = "eu-west-1";
  const std::string payload = sigv4::sha256_hex("body");
  nlohmann::json jobs = nlohmann::json::array();
  for (const auto& c : cases) {
    std::string path = c.path;
    if (!c.query_key.empty()) path += "?" + sigv4::uri_encode(c.query_key, false) + "=" + sigv4::uri_encode(c.query_value, false);
    nlohmann::json job = {{"host", c.host}, {"path", path}, {"method", c.method}, {"service", "s3"}, {"region", region}};
    if (c.presign) {
      job["signQuery"] = true;
      job["path"] = path + "?X-Amz-Expires=3600&X-Amz-Date=" + date;
    } else {
      job["headers"] = {{"X-Amz-Date", date}, {"X-Amz-Content-Sha256", payload}};
    }
    jobs.push_back(job);
  }
  const fs::path dir = fs::temp_directory_path() / ("qel-aws4-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "jobs.json") << jobs.dump();
  std::ofstream(dir / "sign.js") << "const aws4 = require(process.argv[2]);\n"
                                    "const jobs = JSON.parse(require('fs').readFileSync(process.argv[3]));\n"
                                    "const creds = {accessKeyId: 'AKID/with', secretAccessKey: 'secret+key/='};\n"
                                    "console.log(JSON.stringify(jobs.map(j => { const s = aws4.sign(j, creds);\n"
                                    "  return j.signQuery ? s.path : s.headers.Authorization; })));\n";
  const std::string command = "node " + (dir / "sign.js").string() + " " + (aws4 / "node_modules/aws4").string() + " " +
                              (dir / "jobs.json").string() + " > " + (dir / "out.json").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "out.json");
  const auto expected = nlohmann::json::parse(in);
  fs::remove_all(dir);
  ASSERT_EQ(expected.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.host + c.path);
    sigv4::Params query;
    if (!c.query_key.empty()) query.emplace_back(c.query_key, c.query_value);
    if (c.presign) {
      const std::string ours = c.path + "?" + sigv4::presigned_query(creds, region, date, 3600, c.method, c.path, c.host);
      // aws4 orders the query its own way: compare the signatures.
      const std::string theirs = expected[i].get<std::string>();
      EXPECT_EQ(ours.substr(ours.find("X-Amz-Signature=")), theirs.substr(theirs.find("X-Amz-Signature="), 80));
    } else {
      sigv4::SignedRequest request{.method = c.method, .path = c.path, .query = query,
                                   .headers = {{"host", c.host}, {"x-amz-content-sha256", payload}, {"x-amz-date", date}},
                                   .payload_hash = payload};
      EXPECT_EQ(sigv4::authorization(creds, region, date, request), expected[i].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace qel::dashboard_server::artifacts
