// The uninstall routine: the approved native stop call, the removal and the rescan.
#include <gtest/gtest.h>

#include "src/extensions/commands/install.h"
#include "src/extensions/commands/native.h"
#include "src/extensions/commands/tests/install_fixtures.h"

namespace qel::extensions::commands::native {
namespace {

namespace fs = std::filesystem;
using extensions::testing::manifest_json;
using extensions::testing::native_manifest;

class Uninstall : public extensions::testing::ManagedFolder {
 protected:
  // A developer install of a folder whose helper answers `stop_args` (approved by the install).
  fs::path developer(const std::string& id, const std::vector<std::string>& functions,
                     std::vector<std::string> stop_args) {
    fs::path source = native_extension(dir_ / ("src-" + id), native_manifest(id, functions, std::move(stop_args)));
    auto info = management::install_developer_extension(manager_, source.string());
    EXPECT_TRUE(info.ok()) << info.error().message;
    return source;
  }
  std::string uninstall(const std::string& id, RequestedBy by = RequestedBy::User) {
    auto r = stop_native_process_for_uninstall(manager_, id, by);
    return r.ok() ? "ok" : r.error().message;
  }
  bool listed(const std::string& id) {
    auto guard = manager_.read();
    return (*guard)->installed.contains(id);
  }
  fs::path record() const { return dir_ / "stop-request.json"; }
};

TEST_F(Uninstall, AnApprovedStopFunctionIsCalledOnceAndItsAnswerIgnored) {
  fs::path source = developer("srv", {"fn", "qeldp.stop_server"},
                              {"--record", record().string(), "--out", R"({"ok":true,"result":"stopped"})"});
  EXPECT_EQ(uninstall("srv"), "ok");
  EXPECT_EQ(qel::testing::slurp(record()),
            R"({"args":{"source":"uninstall_extension"},"function":"qeldp.stop_server","protocol":"stdio-json-v1"})");
  EXPECT_FALSE(fs::exists(root() / "srv"));
  EXPECT_TRUE(fs::exists(source / "extension.json")) << "the mounted source stays";
  EXPECT_FALSE(listed("srv"));
  EXPECT_FALSE(fs::exists(approvals_dir(root()) / "srv.json")) << "the approval goes with it";
  EXPECT_EQ(uninstall("srv"), "extension not found: srv");
}

TEST_F(Uninstall, AFailingStopKeepsTheExtension) {
  developer("busy", {"qeldp.stop_server"}, {"--out", R"({"ok":false,"error":"busy"})"});
  EXPECT_EQ(uninstall("busy"), "failed to stop native process before uninstall for extension 'busy': busy");
  developer("crash", {"qeldp.stop_server"}, {"--exit", "1"});
  EXPECT_EQ(uninstall("crash"),
            "failed to stop native process before uninstall for extension 'crash': native process exited with status "
            "exit code: 1");
  EXPECT_TRUE(fs::exists(root() / "busy" / ".qel-dev-source"));
  EXPECT_TRUE(listed("busy") && listed("crash"));
}

TEST_F(Uninstall, NoProcessStartsWithoutAnApprovedDeclaredStop) {
  // Declared only for another platform.
  fs::path other = native_extension(
      dir_ / "other",
      native_manifest("other", {"qeldp.stop_server"}, {"--record", record().string()}, R"(["windows-x86_64"])"));
  ASSERT_TRUE(management::install_developer_extension(manager_, other.string()).ok());
  // Declared, but installed by the dashboard synchronisation: its code was never approved.
  fs::path synced = native_extension(dir_ / "made" / "synced",
                                     native_manifest("synced", {"qeldp.stop_server"}, {"--record", record().string()}));
  extensions::testing::PackageHost host;
  const std::string payload = payload_of(synced);
  host.set("/synced.tar.xz", {200, payload});
  auto installed = management::install_from_dashboard(
      manager_,
      DashboardExtensionInstallRequest{.dashboard_extension_id = "d",
                                       .extension_id = "synced",
                                       .name = "synced",
                                       .version = "1",
                                       .payload_url = host.url("/synced.tar.xz"),
                                       .payload_sha256 = extensions::testing::sha256_hex(payload)},
      RequestedBy::DashboardSync);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  // No native section at all.
  extension("plain", manifest_json("plain"));
  ASSERT_TRUE(management::refresh_installed_extensions(manager_).ok());

  EXPECT_EQ(uninstall("other"), "ok");
  EXPECT_EQ(uninstall("synced", RequestedBy::DashboardSync), "ok");
  EXPECT_EQ(uninstall("plain"), "ok");
  EXPECT_FALSE(fs::exists(record())) << "no helper ran";
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(Uninstall, UnknownIdAndAnEmptyManager) {
  EXPECT_EQ(uninstall("nothing"), "extension not found: nothing");
  app::ExtensionManagerState empty;
  auto r = stop_native_process_for_uninstall(empty, "x", RequestedBy::User);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "extension manager root is not initialized");
}

}  // namespace
}  // namespace qel::extensions::commands::native
