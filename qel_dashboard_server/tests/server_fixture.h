// A dashboard server on a real database folder in a temporary folder, with a clock the test sets,
// reached through the project's DashboardClient on loopback; accounts made through registration and
// sign-in, records read and seeded straight through the database handle. One test per process: the
// configuration and the database handle are published once per process.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/server.h"

namespace qel::dashboard_server::testing {
namespace fs = std::filesystem;
namespace pb = qel_dashboard;

// Makes the writes `write(n)` for n from `from` below `until` until one is refused: how many were
// accepted, and the refusal (none when every write went through).
struct UntilRefused {
  int accepted = 0;
  std::optional<pb::CallStatus> refused;
};
template <class Write>
UntilRefused write_until_refused(int from, int until, Write write) {
  UntilRefused out;
  for (int n = from; n < until && !out.refused; ++n) {
    auto r = write(n);
    if (r.ok()) {
      ++out.accepted;
    } else {
      out.refused = r.error();
    }
  }
  return out;
}

// Stores file records straight into the workspace's tree below a folder record at /fill (made
// here) until `listed()`, the size of a listing that shows all of them, lies at most 1 KiB below
// `target`: records of about 1 MiB first, then one that takes what is left. Answers the size.
inline size_t fill_file_listing(docdb::Database& db, const docdb::RecordId& workspace, const docdb::RecordId& owner,
                                size_t target, const std::function<size_t()>& listed) {
  auto store = [&](const records::WorkspaceFile& f) {
    auto made = db.create("workspace_file", records::encode(f));
    EXPECT_TRUE(made.ok());
    return made.ok() ? *records::read_record_id(*made) : docdb::RecordId{};
  };
  const docdb::RecordId folder =
      store({.workspace_id = workspace, .path = "/fill", .name = "fill", .kind = "folder", .owner_user_id = owner});
  auto add = [&](int n, size_t name_size) {
    std::string name = std::to_string(n) + "-" + std::string(name_size, 'f');
    store({.workspace_id = workspace, .parent_id = folder, .path = "/fill/" + name, .name = name, .kind = "file",
           .owner_user_id = owner});
  };
  constexpr size_t kLarge = 512 * 1024;  // the path and the name: about 1 MiB listed
  size_t size = listed();
  int n = 0;
  for (; size + 6 * kLarge < target; size = listed()) {
    for (size_t room = (target - size) / (2 * kLarge) - 2; room > 0; --room) add(n++, kLarge);
  }
  // Path and name count the rest twice; 256 bytes for the other fields.
  if (size + 2048 < target) add(n++, (target - size - 256) / 2 - 8);
  size = listed();
  EXPECT_LE(size, target);
  EXPECT_GT(size + 1024, target);
  return size;
}

// The whole content of a file.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Local storage below `root` for the process, with links on a closed loopback port.
inline void use_local_storage(const fs::path& root, std::vector<uint8_t> link_key) {
  ASSERT_TRUE(artifacts::init_local_storage_root(root).ok());
  ASSERT_TRUE(artifacts::set_local_download_server("http://127.0.0.1:9/").ok());
  ASSERT_TRUE(artifacts::set_local_link_key(std::move(link_key)).ok());
}
using docdb::RecordId;
using docdb::Value;

inline constexpr uint64_t kDay = 86400;

class ServerFixture : public ::testing::Test {
 protected:
  // Changes to the configuration before it is published.
  virtual void configure(objects::server_config::ServerConfig&) {}

  void SetUp() override {
    (void)log::install({.ansi = false, .filter = log::Filter::parse("qel_dashboard_server_lib=debug")});
    root_ = fs::temp_directory_path() / ("qel-dash-server-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    clock_.set(get_unix_time());
    auto config = objects::server_config::default_server_config();
    config.signing_key = std::vector<uint8_t>(32, 5);
    configure(config);
    ASSERT_TRUE(objects::server_config::register_email_templates(config).ok());
    ASSERT_TRUE(objects::server_config::set_server_config(std::move(config)).ok());
    auto db = database::open_dashboard_database(root_ / "db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(database::set_database(*db).ok());
    db_ = *db;
    auto server = DashboardGrpcServer::start({.service = std::make_shared<routes::DashboardServiceImpl>(clock_)});
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
    auto client = pb::DashboardClient::connect("http://127.0.0.1:" + std::to_string(server_->port()));
    ASSERT_TRUE(client.ok());
    client_ = std::move(client).value();
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }

  // A call's answer without its reply: what tables of calls compare.
  template <class R>
  static qel::Result<void, pb::CallStatus> outcome(R r) {
    if (!r.ok()) return qel::Err(std::move(r).error());
    return {};
  }
  template <class M>
  static pb::Request<M> with_token(M message, const std::string& token) {
    pb::Request<M> r{std::move(message), {}};
    if (!token.empty()) {
      EXPECT_TRUE(pb::authorize_request(r, token).ok());
    }
    return r;
  }

  // Sends `data` to the open upload `upload_id` in chunks of `piece` bytes, in order, and answers
  // the last chunk's reply; the first refused chunk ends the sending with its status. Empty data
  // sends nothing and answers an error with code 0.
  qel::Result<pb::Response<pb::UploadChunkReply>, pb::CallStatus> send_chunks(const std::string& token,
                                                                              const std::string& upload_id,
                                                                              const std::string& data, size_t piece) {
    qel::Result<pb::Response<pb::UploadChunkReply>, pb::CallStatus> last = qel::Err(pb::CallStatus{});
    for (size_t off = 0, i = 0; off < data.size(); off += piece, ++i) {
      pb::UploadChunkObj c;
      c.set_upload_id(upload_id);
      c.set_chunk_index(static_cast<uint32_t>(i));
      c.set_offset(off);
      c.set_chunk_data(data.substr(off, piece));
      last = client_->upload_chunk(with_token(c, token));
      if (!last.ok()) break;
    }
    return last;
  }

  qel::Result<pb::Response<pb::StandardReply>, pb::CallStatus> register_user(const std::string& name,
                                                                             const std::string& email,
                                                                             const std::string& password = "pw") {
    pb::RegisterUserObj m;
    m.set_username(name);
    m.set_email(email);
    m.set_password(password);
    m.set_fullname("Full " + name);
    return client_->register_user(m);
  }
  std::string login(const std::string& name, const std::string& password = "pw") {
    pb::LoginObj m;
    m.set_username(name);
    m.set_password(password);
    auto r = client_->login(m);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message.token() : "";
  }
  // Registers, signs in and answers the token and the account's id.
  std::pair<std::string, RecordId> account(const std::string& name, const std::string& email) {
    auto r = register_user(name, email);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return {login(name), user_id(name)};
  }
  RecordId user_id(const std::string& name) {
    auto r = db_->query("SELECT * FROM user WHERE username = $n", {{"n", Value(name)}});
    auto user = records::take_one<records::User>(*r, 0);
    EXPECT_TRUE(user.ok() && user->has_value()) << name;
    return *(*user)->id;
  }
  template <class T>
  std::vector<T> all(const std::string& table) {
    auto r = db_->query("SELECT * FROM " + table);
    EXPECT_TRUE(r.ok());
    auto list = records::take_list<T>(*r, 0);
    EXPECT_TRUE(list.ok()) << list.error().message;
    return list.ok() ? *list : std::vector<T>{};
  }
  template <class T>
  std::optional<T> get(const RecordId& id) {
    auto v = db_->select(id);
    if (!v.ok() || v->is_none()) return std::nullopt;
    return *records::decode<T>(*v);
  }
  RecordId create(const std::string& table, const Value& content) {
    auto v = db_->create(table, content);
    EXPECT_TRUE(v.ok());
    return *records::read_record_id(*v);
  }
  // A workspace with these members, an "Admin" role with every key for `admins`, and a group.
  struct Seeded {
    RecordId workspace, group, admin_role;
  };
  Seeded workspace(const std::string& name, std::vector<RecordId> members, std::vector<RecordId> admins) {
    records::Workspace w;
    w.name = name;
    w.members = std::move(members);
    Seeded s;
    s.workspace = create("workspace", records::encode(w));
    records::Role admin{.workspace_id = s.workspace, .name = "Admin"};
    admin.permissions = routes::permissions::all_permission_keys();
    admin.members = std::move(admins);
    s.admin_role = create("role", records::encode(admin));
    records::Group g{.workspace_id = s.workspace, .name = "Default"};
    s.group = create("group", records::encode(g));
    return s;
  }

  // The e-mail lines the server wrote while `body` ran.
  template <class F>
  std::string mail_lines(F&& body) {
    ::testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.find("Would send email") != std::string::npos) lines += line + "\n";
    }
    return lines;
  }

  // Another client on a connection of its own, as a second window or program would be.
  pb::DashboardClient another_client() {
    auto client = pb::DashboardClient::connect("http://127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

  fs::path root_;
  ManualClock clock_;
  std::optional<docdb::Database> db_;
  std::unique_ptr<DashboardGrpcServer> server_;
  std::optional<pb::DashboardClient> client_;
};

// Runs both on threads of their own, released together.
template <class A, class B>
void run_at_once(A&& a, B&& b) {
  std::latch start(2);
  std::thread first([&] {
    start.arrive_and_wait();
    a();
  });
  std::thread second([&] {
    start.arrive_and_wait();
    b();
  });
  first.join();
  second.join();
}

inline void expect_status(const pb::CallStatus& s, int code, const std::string& message) {
  EXPECT_EQ(s.code, code) << s.message;
  EXPECT_EQ(s.message, message);
}

}  // namespace qel::dashboard_server::testing
