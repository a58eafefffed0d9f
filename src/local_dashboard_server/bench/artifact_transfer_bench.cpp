// A large file through the local artifact storage and back: uploaded with UploadChunk in 8 MiB
// chunks to a dashboard server in this process (local provider, real database folder), then
// fetched through the artifact file server with a signed link; MB/s of each against `cp` of the
// same file on the same disk.
//
//   artifact_transfer_bench [MiB] [folder]     (1024 MiB in the system's temporary folder by default)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "testing/bench_help.h"
#include "platform/http/client.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/server.h"
#include "src/local_dashboard_server/services.h"

namespace {
namespace fs = std::filesystem;
namespace pb = qel_dashboard;
namespace ds = qel::dashboard_server;
using Clock = std::chrono::steady_clock;

double mb_per_s(uint64_t bytes, Clock::duration d) {
  // Counts decimal megabytes although the size argument is in MiB: 1024 MiB is 1073741824 bytes,
  // so a transfer of 2 s gives 536.9 MB/s, not 512.
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Returns the exit code, so that main can report a failure and leave in a single return statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

// The default of 1024 MiB in this text repeats the one that main sets, so the two have to change
// together.
constexpr const char* kHelp = R"(artifact_transfer_bench: a large file through the local artifact storage and back: uploaded
with UploadChunk in 8 MiB chunks to a dashboard server in this process (local provider, real
database folder), then fetched through the artifact file server with a signed link; MB/s of each
against `cp` of the same file on the same disk.

Usage: artifact_transfer_bench [MiB] [folder]   (1024 MiB in the system's temporary folder by default)
       artifact_transfer_bench --help           this text
)";

int main(int argc, char** argv) {
  // Comes before the arguments are parsed, because strtoull would read "--help" as a size of 0.
  qel::bench::answer_help(argc, argv, kHelp);
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  // The process id in the name keeps runs going on at the same time in the same base folder apart.
  const fs::path dir = base / ("qel-artifact-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "app");
  const uint64_t size = mib << 20;
  // 8388608 bytes, used both to write the source and to cut the upload. The heading printed at the
  // end spells out 8 MiB by hand and does not follow this constant.
  constexpr size_t kChunk = 8 << 20;

  // The file, written once.
  {
    std::ofstream out(dir / "source.bin", std::ios::binary);
    std::string block(kChunk, '\0');
    // Varies the bytes without a random generator, so each run has the same content. The cast
    // keeps the low 8 bits of the shifted product: index 0 gives 0, and index 1 gives 324027,
    // whose low byte is 187.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Repeats the same block and cuts the last write to what is left: 10 MiB becomes one write of
    // 8388608 bytes and one of 2097152.
    for (uint64_t done = 0; done < size; done += kChunk) out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(kChunk, size - done)));
  }

  auto config = ds::objects::server_config::default_server_config();
  config.signing_key = std::vector<uint8_t>(32, 5);
  // The templates go into the config first, since the second call moves it away; || evaluates from
  // left to right and so keeps that order.
  if (!ds::objects::server_config::register_email_templates(config).ok() ||
      !ds::objects::server_config::set_server_config(std::move(config)).ok()) {
    return fail("configuration");
  }
  auto db = ds::database::open_dashboard_database(dir / "db");
  if (!db.ok() || !ds::database::set_database(*db).ok()) return fail("database");
  qel::app::local_dashboard_server::LocalDashboardServices services;
  auto file_server = services.start_artifact_storage(dir / "app" / "dashboard_artifacts");
  if (!file_server.ok()) return fail(file_server.error().message);
  auto server = ds::DashboardGrpcServer::start({.service = std::make_shared<ds::routes::DashboardServiceImpl>()});
  if (!server.ok()) return fail(server.error().message);
  auto client = pb::DashboardClient::connect("http://127.0.0.1:" + std::to_string((*server)->port()));
  if (!client.ok()) return fail("client");

  pb::RegisterUserObj reg;
  reg.set_username("bench");
  reg.set_email("bench@x.org");
  reg.set_password("pw");
  reg.set_fullname("Bench");
  (void)client->register_user(reg);
  // The result of the registration is dropped, so a user that could not be created shows up as a
  // failed login.
  pb::LoginObj login;
  login.set_username("bench");
  login.set_password("pw");
  auto signed_in = client->login(login);
  if (!signed_in.ok()) return fail(signed_in.error().message);
  const std::string token = signed_in->message.token();
  // Read straight from the database, as the records below need the user's id. The first row is
  // taken, which relies on the database folder being new for this run.
  auto users = db->query("SELECT * FROM user");
  auto user = ds::records::take_one<ds::records::User>(*users, 0);
  // Workspace and role are written directly to the database, not through the client. The workspace
  // comes first because the role refers to its id, which is read back from the created record.
  ds::records::Workspace w{.name = "W", .members = {*(*user)->id}};
  auto ws_id = *ds::records::read_record_id(*db->create("workspace", ds::records::encode(w)));
  ds::records::Role admin{.workspace_id = ws_id, .name = "Admin"};
  admin.permissions = ds::routes::permissions::all_permission_keys();
  admin.members = {*(*user)->id};
  (void)db->create("role", ds::records::encode(admin));
  // Takes the message by value, so the caller's object stays usable, and for a chunk this copies
  // its data once more inside the measured time.
  auto with_token = [&](auto m) {
    pb::Request<decltype(m)> r{std::move(m), {}};
    (void)pb::authorize_request(r, token);
    return r;
  };
  pb::CreateArtifactEndpointObj e;
  e.set_workspace_id(ws_id.key);
  e.set_name("Disk");
  e.set_provider("local");
  if (!client->create_artifact_endpoint(with_token(e)).ok()) return fail("endpoint");

  // Upload.
  const auto up_start = Clock::now();
  // The clock already runs, so opening the upload counts towards its time.
  pb::InitUploadObj init;
  init.set_workspace_id(ws_id.key);
  init.set_filename("big.gguf");
  init.set_file_size(size);
  auto opened = client->init_upload(with_token(init));
  if (!opened.ok()) return fail(opened.error().message);
  {
    std::ifstream in(dir / "source.bin", std::ios::binary);
    std::string piece(kChunk, '\0');
    // Offset and index advance together. A 20 MiB file gives offsets 0, 8388608 and 16777216 with
    // indexes 0, 1 and 2, the last chunk holding 4194304 bytes.
    for (uint64_t off = 0, i = 0; off < size; off += kChunk, ++i) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
      in.read(piece.data(), static_cast<std::streamsize>(n));
      pb::UploadChunkObj c;
      c.set_upload_id(opened->message.upload_id());
      c.set_chunk_index(static_cast<uint32_t>(i));
      c.set_offset(off);
      // Passes n and not the whole buffer, which after a shorter last read still ends in bytes of
      // the chunk before.
      c.set_chunk_data(piece.data(), n);
      auto r = client->upload_chunk(with_token(c));
      if (!r.ok()) return fail(r.error().message);
    }
  }
  // Chunks go one after another, each waiting for its answer, so this time also holds the reads of
  // the source file.
  const auto up_time = Clock::now() - up_start;

  // Download through the file server, streamed into a file.
  pb::CreateArtifactDownloadLinkObj l;
  l.set_artifact_id(opened->message.artifact_id());
  auto link = client->create_artifact_download_link(with_token(l));
  if (!link.ok()) return fail(link.error().message);
  // Taken after the link is made, so only the transfer and the writing of the fetched file are
  // measured.
  const auto down_start = Clock::now();
  {
    std::ofstream out(dir / "fetched.bin", std::ios::binary);
    qel::http::Client http;
    auto got = http.stream({.url = link->message.download_url()},
                           {.on_data = [&](std::string_view bytes) {
                             out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                             // Reports the stream's state after each write, so a failed write to
                             // disk is passed on to the HTTP client.
                             return static_cast<bool>(out);
                           }});
    // The status matters as well: the file server answers a refused link with a text body, which
    // would be written to the file like any other.
    if (!got.ok() || got->status != 200) return fail("download failed");
  }
  const auto down_time = Clock::now() - down_start;
  // The stream was closed at the end of its block, so buffered bytes are already in the file when
  // its size is read.
  if (fs::file_size(dir / "fetched.bin") != size) return fail("download size differs");
  fs::remove(dir / "fetched.bin");

  // cp of the same file on the same disk.
  const auto cp_start = Clock::now();
  // The time includes sync, which waits for pending writes to reach the disk; neither transfer
  // above makes such a call here, so bear this in mind when comparing the figures.
  const std::string cp = "cp " + (dir / "source.bin").string() + " " + (dir / "copy.bin").string() + " && sync";
  if (std::system(cp.c_str()) != 0) return fail("cp failed");
  const auto cp_time = Clock::now() - cp_start;

  fmt::print("{} MiB, 8 MiB chunks, local provider\n", mib);
  fmt::print("UploadChunk      {:8.1f} MB/s  ({:.2f} s)\n", mb_per_s(size, up_time), std::chrono::duration<double>(up_time).count());
  fmt::print("file server GET  {:8.1f} MB/s  ({:.2f} s)\n", mb_per_s(size, down_time), std::chrono::duration<double>(down_time).count());
  fmt::print("cp (+ sync)      {:8.1f} MB/s  ({:.2f} s)\n", mb_per_s(size, cp_time), std::chrono::duration<double>(cp_time).count());
  // Destroys the dashboard server before the folder that holds its database is deleted.
  server->reset();
  fs::remove_all(dir);
  return 0;
}
