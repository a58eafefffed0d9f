/*
 * Finds, downloads, verifies and installs a newer build of the running program, and exposes those
 * steps as shell plugin commands. Data flows from an endpoint's manifest to an UpdateInfo, then to
 * package bytes checked against a minisign public key, then to a file renamed over the program.
 * Manifest and package requests go through the same fetch, which applies the address rule, a size
 * cap and cancellation. The commands share one mutex-guarded state, so a check has to find an
 * update before a download, and a download has to succeed before an install.
 */
#include "platform/shell/updater.h"

#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "common/log.h"
#include "common/temporary_files.h"
#include "platform/http/client.h"
#include "platform/shell/args.h"

namespace qel::shell {

namespace {

// Strict decoding: the whole text must be base64, so a trailing newline or space is an error. Four
// characters give at most three bytes, so a buffer as long as the text is large enough.
Result<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium reports where it stopped instead of failing on
  // leftover characters; comparing it with the end of the text is what rejects them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Err("invalid base64");
  }
  out.resize(len);
  return out;
}

// The views point into `text`, which must outlive them. Empty lines inside the text are kept, but
// a final newline adds none: "a\r\nb\n" gives "a" and "b", and empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool init_sodium() {
  // sodium_init answers 1 when the library is already initialised, so only a negative result is a
  // failure. The static runs it once, even with concurrent callers.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

// Accepts either a key file, with its comment line followed by the key line, or the key line
// alone.
Result<MinisignPublicKey> MinisignPublicKey::parse(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view line;
  if (lines.size() >= 2 && lines[0].substr(0, kUntrusted.size()) == kUntrusted) {
    line = lines[1];
  } else if (lines.size() == 1) {
    line = lines[0];
  } else {
    return Err("invalid minisign public key");
  }
  auto raw = base64_decode(line);
  // The decoded key is 42 bytes: 2 for the algorithm "Ed", 8 for the key id and 32 for the Ed25519
  // key. The size test comes first, so the fixed offsets below stay in range.
  if (!raw.ok() || raw->size() != 42 || raw->substr(0, 2) != "Ed") return Err("invalid minisign public key");
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// The setting holds a whole key file encoded as base64, so the key itself is decoded twice: here
// as a file, then as a line in parse.
Result<MinisignPublicKey> MinisignPublicKey::from_setting(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file.ok()) return Err("invalid updater public key: not base64");
  return parse(*file);
}

// Needs four lines: untrusted comment, signature, trusted comment, global signature. Succeeds only
// if the signature matches the data and the global signature matches the trusted comment; the
// untrusted comment's text is covered by neither.
Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_file, std::string_view data) {
  if (!init_sodium()) return Err("libsodium could not be initialised");
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return Err("invalid signature file");
  }
  auto sig = base64_decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which therefore
  // starts at offset 10.
  if (!sig.ok() || sig->size() != 74) return Err("invalid signature");
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return Err("unsupported signature algorithm");
  // Comparing ids first gives a mismatched key its own message instead of a general verification
  // failure.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), reinterpret_cast<const std::uint8_t*>(sig->data() + 2))) {
    return Err("the signature was made with another key");
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int rc;
  // "ED" signs the 64-byte BLAKE2b hash of the data, while "Ed" signs the data itself. The hash
  // length must be the maximum, since another length gives a different hash and no match.
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.key.data());
  }
  if (rc != 0) return Err("signature verification failed");
  auto global = base64_decode(lines[3]);
  if (!global.ok() || global->size() != crypto_sign_BYTES) return Err("invalid global signature");
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its "trusted comment: " prefix, which ties the comment to this one signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return Err("trusted comment verification failed");
  }
  return Ok();
}

// "available" is constant because an UpdateInfo exists only for a newer version; the check command
// answers null otherwise. The date is the manifest's text unchanged, empty when it had none.
Json UpdateInfo::to_json(const SemVer& current) const {
  return {{"available", true},   {"version", version.to_string()}, {"currentVersion", current.to_string()},
          {"body", notes},       {"date", pub_date}};
}

// install_path_ is initialised from settings_, not from the moved-from parameter, so settings_
// must stay declared before install_path_ in the class.
Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)), install_path_(settings_.install_path) {
  // Read once, before any install: after one, the running program's link names the replaced file
  // ("<program> (deleted)"), not the program.
  if (install_path_.empty()) {
    std::error_code ec;
    install_path_ = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An empty path is the mark for an unknown program, which install reports as an error.
    if (ec) install_path_.clear();
  }
}

namespace {

// Only HTTPS, or plain HTTP to this machine.
Status acceptable_address(const std::string& url) {
  auto parsed = SimpleUrl::parse(url);
  if (!parsed.ok()) return Err("invalid update address " + url + ": " + parsed.error().message);
  if (parsed->scheme == "https" || (parsed->scheme == "http" && parsed->is_loopback())) return Ok();
  return Err("update addresses must use https: " + url);
}

}  // namespace

// Returns the body of a successful reply of at most `cap` bytes. The address test here sees only
// the first URL; redirects are held to https by the request's own options.
Result<std::string> Updater::fetch(const std::string& url, std::size_t cap) const {
  QEL_TRY_VOID(acceptable_address(url));
  if (settings_.cancel && settings_.cancel->is_cancelled())
    return Err("the update request to " + url + " was cancelled");
  http::Request request{
      .url = url,
      .headers = {{"User-Agent", "qel-tarvel-updater"}},
      .timeouts = {.connect = settings_.connect_timeout, .stall = settings_.stall_timeout, .total = settings_.timeout},
      .redirects = {.max = 5, .https_only = true},
      .max_body = cap,
      .cancel = settings_.cancel};
  auto reply = http::Client().send(request);
  if (!reply.ok()) {
    if (reply.error().kind == http::ErrorKind::Cancelled) return Err("the update request to " + url + " was cancelled");
    if (reply.error().kind == http::ErrorKind::TooLarge) return Err("the download from " + url + " exceeds its size limit");
    if (reply.error().kind == http::ErrorKind::Setup) return Err("could not start an HTTP request");
    return Err("request to " + url + " failed: " + reply.error().message);
  }
  if (!reply->success()) return Err("request to " + url + " answered status " + std::to_string(reply->status));
  return std::move(reply->body);
}

// Three outcomes: an error for an unusable manifest, an empty optional when there is nothing
// newer, or a filled UpdateInfo for `target`.
Result<std::optional<UpdateInfo>> parse_update_manifest(std::string_view body, std::string_view endpoint,
                                                        const SemVer& current, std::string_view target) {
  std::string invalid = "the update manifest of " + std::string(endpoint) + " is invalid";
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // fails the next test too.
  Json manifest = Json::parse(body, nullptr, false);
  if (!manifest.is_object()) return Err(invalid);
  // A text member, or null when it is absent or not a text.
  auto text_member = [](const Json& object, const char* key) -> const std::string* {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // Optional texts: absent or null is empty, any other type makes the manifest invalid.
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string* version_text = text_member(manifest, "version");
  if (!version_text) return Err(invalid);
  std::string_view text = *version_text;
  // One leading "v" is allowed: "v1.5.0" is parsed as 1.5.0.
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  QEL_TRY(auto version, SemVer::parse(text));
  // An equal or older version ends here, before the other members are looked at. With 1.5.0
  // running, a manifest for "v1.5.0" is no update even if it lacks a package for this target.
  if (!(version > current)) return std::optional<UpdateInfo>{};
  auto notes = optional_text("notes");
  auto pub_date = optional_text("pub_date");
  if (!notes || !pub_date) return Err(invalid);
  UpdateInfo info;
  info.version = std::move(version);
  info.notes = std::move(*notes);
  info.pub_date = std::move(*pub_date);
  auto platforms = manifest.find("platforms");
  const std::string target_key(target);
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(target_key)) {
    return Err("the update manifest has no package for " + target_key);
  }
  const Json& package = platforms->at(target_key);
  const std::string* url = package.is_object() ? text_member(package, "url") : nullptr;
  const std::string* signature_text = package.is_object() ? text_member(package, "signature") : nullptr;
  if (!url || !signature_text) {
    return Err("the update manifest's package for " + target_key + " is invalid");
  }
  info.url = *url;
  // The manifest carries the whole signature file as base64. Its lines are still base64 after this
  // step and are decoded in verify_minisign.
  auto signature = base64_decode(*signature_text);
  if (!signature.ok()) return Err("the update signature is not base64");
  info.signature = std::move(signature).value();
  return std::optional<UpdateInfo>(std::move(info));
}

// Endpoints are tried in order, and only a failed fetch moves on to the next. The first body
// received decides the result, even when its manifest is invalid or offers nothing newer.
Result<std::optional<UpdateInfo>> Updater::check() const {
  std::string last_error = "no update endpoint is configured";
  for (const std::string& endpoint : settings_.endpoints) {
    auto body = fetch(endpoint, settings_.max_manifest_bytes);
    if (!body.ok()) {
      last_error = body.error().message;
      QEL_WARN("shell::updater", "{}", last_error);
      continue;
    }
    return parse_update_manifest(*body, endpoint, settings_.current_version, settings_.target);
  }
  return Err(last_error);
}

Result<std::string> Updater::download(const UpdateInfo& update) const {
  // The key is parsed before the fetch, so a bad setting fails without downloading the package.
  QEL_TRY(auto key, MinisignPublicKey::from_setting(settings_.pubkey));
  QEL_TRY(auto bytes, fetch(update.url, settings_.max_package_bytes));
  // The bytes are returned only after this passes; install checks no signature itself and relies
  // on being given bytes from here.
  QEL_TRY_VOID(verify_minisign(key, update.signature, bytes));
  return bytes;
}

Status Updater::install(const std::string& package) const {
  const std::filesystem::path& target = install_path_;
  std::error_code ec;
  if (target.empty()) return Err("cannot find the program to update");
  // What an install killed while writing left beside the program goes first.
  const std::string program_name = target.filename().string();
  (void)files::clear_killed_temporaries(
      target.parent_path(),
      {.max_depth = 0, .purpose = [&](std::string_view purpose) { return purpose == program_name; }, .while_writing = true});
  // The temporary sits in the program's own directory, so the rename stays on one filesystem and
  // replaces the program in a single step.
  const std::filesystem::path temp = files::temporary_beside(target);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    // Flushing brings buffered write errors, such as a full disk, into the stream state before it
    // is tested. The enclosing block then closes the file before it is renamed.
    out.flush();
    if (!out) return Err("cannot write " + temp.string());
  }
  // A newly created stream file has no execute permission, so it is set before the file takes the
  // program's name.
  std::filesystem::permissions(temp, std::filesystem::perms(0755), ec);
  // The running process keeps the old file open under its removed name, so it carries on with the
  // old code until restarted.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return Err("cannot replace " + target.string());
  }
  return Ok();
}

namespace {

// Shared by the updater commands; `mu` guards both members. `downloaded` holds only bytes that
// passed verification.
struct UpdaterState {
  std::mutex mu;
  std::optional<UpdateInfo> checked;
  std::optional<std::string> downloaded;
};

}  // namespace

void install_updater_plugin(Shell& shell, UpdaterSettings settings) {
  // Without a token of their own, requests are cancelled when the shell closes.
  if (!settings.cancel) settings.cancel = shell.closing();
  auto updater = std::make_shared<Updater>(std::move(settings));
  auto state = std::make_shared<UpdaterState>();
  // Wraps a body as a command handler. The invocation moves to the heap because the handler
  // returns before the spawned task settles the reply.
  auto task = [updater, state](std::function<Result<Json>(Updater&, UpdaterState&)> body) {
    return [updater, state, body](Invocation&& inv) {
      auto call = std::make_shared<Invocation>(std::move(inv));
      call->app->spawn([updater, state, body, call] { call->reply.settle(body(*updater, *state)); });
    };
  };
  shell.add_plugin_command("plugin:updater|check", task([](Updater& u, UpdaterState& s) -> Result<Json> {
    QEL_TRY(auto found, u.check());
    // Taken after the request, so a slow endpoint does not block the other commands.
    std::lock_guard lock(s.mu);
    s.checked = found;
    // A new check drops the package of an earlier one, so a later install needs a fresh download.
    s.downloaded.reset();
    return found ? found->to_json(u.settings().current_version) : Json(nullptr);
  }));
  auto download = [](Updater& u, UpdaterState& s) -> Status {
    std::optional<UpdateInfo> info;
    {
      std::lock_guard lock(s.mu);
      // Copied under the lock so that the download can run without holding it.
      info = s.checked;
    }
    if (!info) return Err("no update is available; check for one first");
    QEL_TRY(auto bytes, u.download(*info));
    std::lock_guard lock(s.mu);
    s.downloaded = std::move(bytes);
    return Ok();
  };
  auto install = [](Updater& u, UpdaterState& s) -> Status {
    // Held for the whole install, so two install commands cannot replace the program at the same
    // time.
    std::lock_guard lock(s.mu);
    if (!s.downloaded) return Err("no verified update has been downloaded");
    QEL_TRY_VOID(u.install(*s.downloaded));
    // Reached only on success; after a failed install the package stays and the install can be
    // tried again.
    s.downloaded.reset();
    return Ok();
  };
  shell.add_plugin_command("plugin:updater|download", task([download](Updater& u, UpdaterState& s) -> Result<Json> {
    QEL_TRY_VOID(download(u, s));
    return Json(nullptr);
  }));
  shell.add_plugin_command("plugin:updater|install", task([install](Updater& u, UpdaterState& s) -> Result<Json> {
    QEL_TRY_VOID(install(u, s));
    return Json(nullptr);
  }));
  // Both steps lock the state's mutex themselves, and it is not recursive, so neither may be
  // called with it held.
  shell.add_plugin_command("plugin:updater|download_and_install",
                           task([download, install](Updater& u, UpdaterState& s) -> Result<Json> {
                             QEL_TRY_VOID(download(u, s));
                             QEL_TRY_VOID(install(u, s));
                             return Json(nullptr);
                           }));
}

// Sets only the endpoints, key and current version; the other settings keep their defaults. A
// configuration error is passed on to the caller.
Result<UpdaterSettings> updater_settings_from(const ApplicationContext& context) {
  QEL_TRY(auto config, updater_config(context.config));
  UpdaterSettings s;
  s.endpoints = std::move(config.endpoints);
  s.pubkey = std::move(config.pubkey);
  s.current_version = context.package.version;
  return s;
}

}  // namespace qel::shell
