// Installs of dashboard offers and package previews against a package host on loopback.
#include <gtest/gtest.h>

#include "common/codec.h"
#include "common/log.h"
#include "src/extensions/commands/install.h"
#include "src/extensions/commands/native.h"
#include "src/extensions/commands/package.h"
#include "src/extensions/commands/tests/install_fixtures.h"

namespace qel::extensions::commands::management {
namespace {

namespace fs = std::filesystem;
using extensions::testing::manifest_json;
using extensions::testing::sha256_hex;
using Reply = extensions::testing::PackageHost::Reply;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold.
std::string ascii_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Runs installs from end to end: offer() puts a payload on the loopback host and describes it,
// run() installs it, and native_call() shows whether the installed code may run.
class DashboardInstall : public extensions::testing::ManagedFolder {
 protected:
  void SetUp() override {
    ManagedFolder::SetUp();
    // The extension's native function answers "dash", so that word in a result proves that the
    // code from the payload was really started.
    source_ = native_extension(dir_ / "made" / "ext", extensions::testing::native_manifest(
                                                          "ext", {"fn"}, {"--out", R"({"ok":true,"result":"dash"})"}));
  }
  // Serves `payload` and answers the offer of it.
  DashboardExtensionInstallRequest offer(const std::string& payload, const std::string& path = "/ext.tar.xz") {
    // Offers share one default path, so the reply set last is the one served: run an offer before
    // making the next. The digest is computed from the payload, so an offer is valid until a test
    // alters it, and the name and version differ from the manifest's to show which of them wins.
    host_.set(path, {200, payload});
    return DashboardExtensionInstallRequest{.dashboard_extension_id = "dash-1",
                                            .extension_id = "ext",
                                            .name = "Offered name",
                                            .version = "9.9",
                                            .package_url = std::nullopt,
                                            .payload_url = host_.url(path),
                                            .payload_sha256 = sha256_hex(payload)};
  }
  // Every install made through here, failed or not, must also leave no staging folder behind. A
  // case in which one has to stay calls install_from_dashboard directly.
  std::string run(DashboardExtensionInstallRequest request, RequestedBy by = RequestedBy::User,
                  const DashboardInstallHooks& hooks = {}) {
    auto info = install_from_dashboard(manager_, std::move(request), by, hooks);
    EXPECT_TRUE(no_staging_left()) << "no staging folder stays";
    return info.ok() ? "ok" : info.error().message;
  }
  std::string native_call() {
    auto r = native::invoke_extension_native(manager_, "ext", "fn", nullptr);
    // The result is dumped as JSON, so a string comes back with its quotes.
    return r.ok() ? r->dump() : r.error().message;
  }

  extensions::testing::PackageHost host_;
  fs::path source_;
};

TEST_F(DashboardInstall, TheDigestIsCheckedBeforeAnyRequest) {
  // With the extensions folder gone at the start, its presence at the end shows that it is created
  // even when the request is refused.
  fs::remove_all(root());
  const std::string digest = sha256_hex("x");
  // In turn: 63 characters, 65 characters, the right length with a letter that is not hex,
  // nothing, and blanks only.
  for (const std::string& bad :
       {digest.substr(1), digest + "a", "g" + digest.substr(1), std::string(), std::string("  ")}) {
    auto request = offer("x");
    request.payload_sha256 = bad;
    EXPECT_EQ(run(request), "payloadSha256 must be a 64-character hex SHA-256 digest") << bad;
  }
  // offer() only stores a reply on the host, so an empty list means that the install itself asked
  // for nothing.
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_TRUE(fs::is_directory(root())) << "the extensions folder is made all the same";
}

TEST_F(DashboardInstall, InstallsAnOfferWhoseDigestIsGivenInUpperCaseWithBlanks) {
  // The logger belongs to the whole process and another test may have installed it already, so it
  // is set up just once.
  if (!log::installed()) {
    ASSERT_TRUE(log::install({.ansi = false, .filter = log::Filter::parse("info")}).ok());
  }
  auto request = offer(payload_of(source_, "ext/"));
  // Blanks around the digest and the case of its letters must not matter, neither to the check of
  // its form nor to the comparison with the download.
  request.payload_sha256 = "  " + ascii_upper(request.payload_sha256) + "\t";
  ::testing::internal::CaptureStdout();
  // Called directly instead of through run(), because the returned record is examined below, and
  // while stdout is captured, so that the log event can be counted.
  auto info = install_from_dashboard(manager_, request, RequestedBy::User);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->install_type, "installed");
  EXPECT_EQ(info->installed_path, (root() / "ext").string());
  EXPECT_EQ(info->name, "ext") << "the manifest's, not the offer's";
  // Counts the occurrences, since a plain search would not notice the same event logged twice.
  size_t events = 0;
  for (size_t at = logged.find("installed dashboard extension"); at != std::string::npos;
       at = logged.find("installed dashboard extension", at + 1)) {
    ++events;
  }
  EXPECT_EQ(events, 1u) << logged;
  EXPECT_NE(logged.find("dashboard_extension_id=dash-1"), std::string::npos) << logged;
  EXPECT_TRUE(no_staging_left());
  EXPECT_EQ(native_call(), "\"dash\"") << "the user's install approves the payload";
}

TEST_F(DashboardInstall, DownloadAndDigestFailures) {
  auto missing = offer("x");
  // The host has no reply for this path, so the request is answered with 404.
  missing.payload_url = host_.url("/missing.tar.xz");
  EXPECT_EQ(run(missing), "dashboard extension payload download failed with status: 404 Not Found");

  // The package metadata names the downloaded payload's digest: it is not asked, the offer's
  // digest decides.
  const std::string payload = payload_of(source_, "ext/");
  auto mismatched = offer(payload);
  // Well formed but the digest of other content: it passes the check made before the download and
  // fails only against the downloaded bytes. The message has to show both values.
  const std::string stored = sha256_hex("something else");
  mismatched.payload_sha256 = stored;
  mismatched.package_url = host_.url("/pkg");
  host_.set("/pkg/extension.json",
            {200, R"({"id":"ext","name":"n","version":"1","payloadSha256":")" + sha256_hex(payload) + "\"}"});
  EXPECT_EQ(run(mismatched),
            "dashboard extension payload SHA-256 mismatch: expected " + stored + ", got " + sha256_hex(payload));
  for (const auto& r : host_.requests()) EXPECT_NE(r.target, "/pkg/extension.json");
  EXPECT_FALSE(fs::exists(root() / "ext"));

  auto refused = offer("x");
  // Nothing is expected to listen on this port, so no reply comes and the failure gets the
  // transport wording instead of a status.
  refused.payload_url = "http://127.0.0.1:1/closed";
  EXPECT_TRUE(run(refused).starts_with("failed to download dashboard extension payload: ")) << run(refused);
}

TEST_F(DashboardInstall, PayloadLayouts) {
  // Put beside the first extension, so that packing the "made" folder yields two roots, while
  // packing this folder alone yields a valid extension with the wrong id.
  fs::path second = extension("second", manifest_json("second"), dir_ / "made");
  EXPECT_EQ(run(offer(payload_of(source_, ""))), "ok") << "the manifest at the top";
  EXPECT_EQ(run(offer(payload_of(source_, "one/"))), "ok") << "in one subfolder";
  EXPECT_EQ(run(offer(payload_of(dir_ / "made"))), "dashboard extension payload contains multiple extension roots");
  // The manifest lies two levels down, and the search goes no deeper than the direct subfolders.
  EXPECT_EQ(run(offer(payload_of(source_, "a/b/"))), "dashboard extension payload does not contain extension.json");
  // The payload is sound in itself; it is refused because its manifest's id is not the one in the
  // offer.
  EXPECT_EQ(run(offer(payload_of(second))), "dashboard extension manifest id mismatch: expected ext, got second");
  fs::path broken = dir_ / "broken";
  // Just a manifest is written, so parsing succeeds and the missing entry file is what fails.
  write(broken / "extension.json", manifest_json("ext"));
  EXPECT_EQ(run(offer(payload_of(broken))),
            "dashboard extension validation failed: entry file 'index.html' does not exist");
  // The helper comes from the two installs that succeeded first and must outlast the four refusals
  // after them.
  EXPECT_TRUE(fs::exists(root() / "ext" / "bin" / "helper")) << "failures leave the install as it was";
}

TEST_F(DashboardInstall, ReplacesAnInstallWholeButNeverADeveloperMount) {
  extension("ext", manifest_json("ext"));
  // The payload has no such file, so it would survive if the new files were merely copied over the
  // old folder.
  write(root() / "ext" / "old-only.txt", "old");
  EXPECT_EQ(run(offer(payload_of(source_))), "ok");
  EXPECT_FALSE(fs::exists(root() / "ext" / "old-only.txt"));
  EXPECT_TRUE(fs::exists(root() / "ext" / "bin" / "helper"));

  // A mount comes in two forms, a folder with a marker file that names the source and a symbolic
  // link to the source. Both must be refused and left as they were.
  fs::path dev = extension("dev", manifest_json("ext"), dir_);
  fs::remove_all(root() / "ext");
  marker_mount("ext", dev.string());
  EXPECT_EQ(run(offer(payload_of(source_))), "refusing to overwrite developer extension install: ext");
  EXPECT_EQ(qel::testing::slurp(root() / "ext" / ".qel-dev-source"), dev.string());
  fs::remove_all(root() / "ext");
  // Replacing the link would cut the developer's working folder off from the app, so the entry
  // must still be a link afterwards.
  fs::create_directory_symlink(dev, root() / "ext");
  EXPECT_EQ(run(offer(payload_of(source_))), "refusing to overwrite developer extension install: ext");
  EXPECT_TRUE(fs::is_symlink(root() / "ext"));
}

TEST_F(DashboardInstall, MarkersCarriedInThePayloadAreNotTheInstallsOwn) {
  // The marker names a folder that normally exists, so it would pass for a real mount if it were
  // kept. The fallback is needed because a string cannot be built from the null that getenv
  // returns for an unset variable.
  write(source_ / ".qel-dev-source", std::string(getenv("HOME") ? getenv("HOME") : "/"));
  // A well-formed digest of other content, so that a value carried over from the payload can be
  // told from the one the install writes.
  write(source_ / ".qel-payload-sha256", sha256_hex("approved earlier"));
  const std::string payload = payload_of(source_);
  auto info = install_from_dashboard(manager_, offer(payload), RequestedBy::DashboardSync);
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->install_type, "installed");
  EXPECT_FALSE(fs::exists(root() / "ext" / ".qel-dev-source"));
  // The digest is recorded for a synchronised install as well, so the presence of this file does
  // not mean that the user approved anything.
  EXPECT_EQ(qel::testing::slurp(root() / "ext" / ".qel-payload-sha256"), sha256_hex(payload));
}

TEST_F(DashboardInstall, OnlyTheUsersInstallApprovesNativeCode) {
  // The dashboard synchronisation installs on its own: nothing is approved.
  ASSERT_EQ(run(offer(payload_of(source_)), RequestedBy::DashboardSync), "ok");
  EXPECT_EQ(native_call(), "native code of extension 'ext' was not approved by the user");
  // The user installs it: approved.
  ASSERT_EQ(run(offer(payload_of(source_))), "ok");
  EXPECT_EQ(native_call(), "\"dash\"");
  // The synchronisation swaps other code in: the approval does not carry over.
  write(source_ / "extra.txt", "changed");
  // The helper is unchanged and just one file was added, yet the user's earlier approval must not
  // cover the new payload.
  ASSERT_EQ(run(offer(payload_of(source_)), RequestedBy::DashboardSync), "ok");
  EXPECT_EQ(native_call(), "native code of extension 'ext' was not approved by the user");
}

TEST_F(DashboardInstall, AFailedSwapKeepsTheOldInstall) {
  extension("ext", manifest_json("ext"));
  // Marks the old install: as long as this file can be read, the old folder is the one in place.
  write(root() / "ext" / "old-only.txt", "old");
  const std::string payload = payload_of(source_);
  // The exchange of the two folders fails (`exchange_error`), or the folder system has none
  // (EINVAL), and then the move into place fails and, with `restore_fails`, so does the way back.
  auto failing = [](std::errc exchange_error, bool restore_fails) {
    // Both hooks replace steps of the swap. An exchange error of permission_denied ends the
    // attempt at once, while invalid_argument leads on to plain renames: the old install is moved
    // aside, the new one is moved in, and on failure the old one is moved back.
    return DashboardInstallHooks{
        .rename =
            [restore_fails](const fs::path& from, const fs::path& to) {
              std::error_code ec;
              // The steps are told apart by folder name: "prepared-install" to "ext" is the move
              // into place, and a move out of "previous-install" is the way back.
              const bool swap = from.filename() == "prepared-install" && to.filename() == "ext";
              const bool restore = from.filename() == "previous-install";
              if (swap || (restore && restore_fails)) return std::make_error_code(std::errc::permission_denied);
              // Other moves are really carried out, so the old install has truly left its place
              // when the next step fails.
              fs::rename(from, to, ec);
              return ec;
            },
        .exchange = [exchange_error](const fs::path&, const fs::path&) { return std::make_error_code(exchange_error); }};
  };
  // Both routes must end with the same message and the old install in place, and run() checks that
  // no staging folder is left.
  for (std::errc exchange_error : {std::errc::permission_denied, std::errc::invalid_argument}) {
    EXPECT_EQ(run(offer(payload), RequestedBy::User, failing(exchange_error, false)),
              "failed to install dashboard extension: Permission denied");
    EXPECT_EQ(qel::testing::slurp(root() / "ext" / "old-only.txt"), "old");
  }

  // Nor can it be put back: it stays in the staging folder, which the scan passes over.
  auto info = install_from_dashboard(manager_, offer(payload), RequestedBy::User,
                                     failing(std::errc::invalid_argument, true));
  // This install did not go through run(), which demands that no staging folder stays: here one
  // must, since it holds the only copy of the previous install.
  ASSERT_FALSE(info.ok());
  const std::string& text = info.error().message;
  const std::string kept_marker = "; the previous install is kept at '";
  ASSERT_NE(text.find(kept_marker), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("failed to install dashboard extension: Permission denied")) << text;
  // Takes what stands between the marker and the closing quote; the final -1 drops that quote, so
  // the path has to be the last thing in the message.
  const fs::path kept = text.substr(text.find(kept_marker) + kept_marker.size(),
                                    text.size() - text.find(kept_marker) - kept_marker.size() - 1);
  EXPECT_EQ(qel::testing::slurp(kept / "old-only.txt"), "old");
  // The kept folder's parent is the staging folder, whose name must still be recognised as
  // temporary for the scan to pass over it.
  EXPECT_EQ(qel::files::temporary_purpose(kept.parent_path().filename().string()), "extension-install");
  // The start after a kill keeps it too: the message named it to the user.
  clear_killed_developer_writes(root());
  EXPECT_EQ(qel::testing::slurp(kept / "old-only.txt"), "old");
  // One entry is left, the previous install; the prepared copy must not stay beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(refresh_installed_extensions(manager_).ok());
}

class PackagePreview : public ::testing::Test {
 protected:
  // Answers the metadata written back as JSON, or the error text, so that a test can compare
  // either as one string.
  std::string preview(const std::string& url) {
    auto m = package::load_extension_metadata(url);
    return m.ok() ? codec::to_text(*m) : m.error().message;
  }
  extensions::testing::PackageHost host_;
};

TEST_F(PackagePreview, TrimsTheAddressAndAsksWithoutCaching) {
  // Upper case and blanks pass the check, but the answer must hold the digest exactly as it was
  // sent.
  const std::string digest = "  " + std::string(64, 'A') + " ";
  host_.set("/pkg/extension.json", {200, R"({"id":"x","name":"X","version":"1","payloadSha256":")" + digest + "\"}"});
  // An author or description that the package leaves out appears as null.
  const std::string expected =
      R"({"id":"x","name":"X","version":"1","author":null,"description":null,"payloadSha256":")" + digest + "\"}";
  // Blanks have to be removed before slashes: here the "/" is followed by a blank and a newline
  // and would otherwise not be at the end.
  EXPECT_EQ(preview(" \t" + host_.url("/pkg") + "/ \n"), expected);
  EXPECT_EQ(preview(host_.url("/pkg") + "///"), expected);
  for (const auto& r : host_.requests()) {
    EXPECT_EQ(r.target, "/pkg/extension.json");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
  }
  // "///" has nothing left once its slashes are removed, so it is refused like an empty address;
  // the count below stays at the two requests made above.
  for (const char* empty : {"", "   ", "///"}) EXPECT_EQ(preview(empty), "Extension package URL is required.");
  EXPECT_EQ(host_.requests().size(), 2u);
}

TEST_F(PackagePreview, StatusBodyAndMetadataFailures) {
  // Gives each reply a path of its own, so the cases do not depend on one another.
  auto at = [&](const std::string& name, Reply reply) {
    host_.set("/" + name + "/extension.json", std::move(reply));
    return preview(host_.url("/" + name));
  };
  const std::string digest(64, 'a');
  EXPECT_EQ(preview(host_.url("/absent")), "failed to load extension metadata with status: 404 Not Found");
  // 201 and 204 are successes, so an empty body gets past the status check and fails as JSON.
  EXPECT_TRUE(at("created", {201, ""}).starts_with("failed to parse extension metadata: ")) << at("created", {201, ""});
  EXPECT_TRUE(at("empty", {204, ""}).starts_with("failed to parse extension metadata: "));
  EXPECT_TRUE(at("text", {200, "not json"}).starts_with("failed to parse extension metadata: "));
  // A missing field is known only when the object ends: the body is 109 characters long and column
  // 109 is its closing brace.
  EXPECT_EQ(at("no-id", {200, R"({"name":"n","version":"1","payloadSha256":")" + digest + "\"}"}),
            "failed to parse extension metadata: missing field `id` at line 1 column 109");
  // The number is quoted as it was written, with its sign. It starts after 31 characters, so
  // column 33 is its last digit.
  EXPECT_EQ(at("minus-zero", {200, R"({"id":"x","name":"n","version":-0,"payloadSha256":")" + digest + "\"}"}),
            "failed to parse extension metadata: invalid type: integer `-0`, expected a string at line 1 column 33");
  // A name of blanks alone counts as missing, although the field is present.
  EXPECT_EQ(at("blank", {200, R"({"id":"x","name":"  ","version":"1","payloadSha256":")" + digest + "\"}"}),
            "Extension metadata is missing required fields.");
  // One digit short, 63 instead of 64: the JSON is read without error and the check of the
  // metadata refuses it.
  EXPECT_EQ(at("short", {200, R"({"id":"x","name":"n","version":"1","payloadSha256":")" + digest.substr(1) + "\"}"}),
            "Extension metadata payloadSha256 is invalid.");
  EXPECT_TRUE(preview("http://127.0.0.1:1/closed").starts_with("failed to load extension metadata: "));
}

}  // namespace
}  // namespace qel::extensions::commands::management
