/*
 * Checks what a call touches against the turns it holds. A touch turns its argument into keys (the
 * thing, the listing of its kind, and for a file the folders above it) and asks the current
 * thread's Call whether they are covered; an uncovered one goes to the handler, or to the log and
 * then a survey file or an abort. The current call and the entry files belong to the thread and
 * are restored by scope objects. The folders, suffixes and handler are shared by the process under
 * one mutex, while a Call locks its own turns.
 */
#include "common/footprint.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/environment.h"
#include "common/log.h"

namespace qel::footprint {

namespace fs = std::filesystem;

namespace {

bool read_checking() {
  const auto value = env::text_from_env("QEL_CHECK_FOOTPRINTS");
  return value && *value != "0";
}

thread_local std::shared_ptr<Call> current_call;
thread_local std::vector<fs::path> entry_files;  // canonical

struct Places {
  std::mutex mu;
  fs::path data_folder;
  std::vector<std::pair<std::string, fs::path>> owned;  // thing, canonical folder
  // The order matters: with ".part" and ".x.part" kept, "m.x.part" must lose the longer one and
  // become "m", not "m.x".
  std::vector<std::string> companions;                  // suffixes, longest first
  std::function<void(const Violation&)> handler;
};
Places& places() {
  static Places* p = new Places();  // outlives the work that touches at the end
  return *p;
}

std::string readable(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '\0') {
      out += ' ';
    } else if (c == '\1') {
      out += " (the listing)";
    } else {
      out += c;
    }
  }
  return out;
}

const char* turn_word(Turn t) {
  switch (t) {
    case Turn::Write: return "write";
    case Turn::Read: return "read";
    case Turn::WriteOne: return "write of one member";
    case Turn::ReadOne: return "read of one member";
  }
  return "?";
}

// Call it without the call's mutex held: turns_text() locks that mutex, which isn't recursive.
// With a handler or a survey path set it returns, and the touching code goes on.
void violated(const Call& call, std::string_view key, Access access, bool readable_only) {
  Violation v;
  v.command = call.command();
  v.row = call.row();
  v.thing = readable(key);
  v.access = access;
  v.after_answer = call.answered_already();
  const char* verb = access == Access::Write ? "writes" : "reads";
  v.message = "the call of " + v.command + " " + verb + " " + v.thing +
              (v.after_answer ? ", after its answer," : "") +
              (readable_only ? " under a read turn" : ", which none of its turns covers") + " (its row: " + v.row +
              "; its turns: " + call.turns_text() + ")";
  std::function<void(const Violation&)> handler;
  {
    Places& p = places();
    // The handler is copied out and run after the lock is released, so it may itself touch things
    // or call on_violation() without a deadlock.
    std::lock_guard lock(p.mu);
    handler = p.handler;
  }
  if (handler) {
    handler(v);
    return;
  }
  QEL_ERROR("qel_tarvel::footprint", "{}", v.message);
  const auto survey = env::text_from_env("QEL_CHECK_FOOTPRINTS");
  if (survey && survey->front() == '/') {
    if (std::FILE* f = std::fopen(survey->c_str(), "a")) {
      std::fprintf(f, "%s\n", v.message.c_str());
      std::fclose(f);
    }
    return;
  }
  std::abort();
}

// The path as the system reaches it: links standing in the way followed, no trailing separator.
std::optional<fs::path> canonical_form(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec || c.empty()) return std::nullopt;
  if (!c.has_filename() && c != c.root_path()) c = c.parent_path();
  return c;
}

// Whether `inner` lies inside `outer` (or is it), and the first name below it.
std::optional<std::string> below(const fs::path& outer, const fs::path& inner, bool& is_it) {
  // Compares whole path components, since a text prefix would put "/d/ab" inside "/d/a". For outer
  // "/d/ext" and inner "/d/ext/foo/x.js" the answer is "foo"; for equal paths it is an empty name
  // with `is_it` set.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return std::nullopt;
  }
  is_it = i == inner.end();
  return is_it ? std::string() : i->string();
}

// The owner of a path inside an owned folder: its thing, and the first name below the folder
// (empty for the folder itself).
std::optional<std::pair<std::string, std::string>> owner(const fs::path& path) {
  Places& p = places();
  std::lock_guard lock(p.mu);
  for (const auto& [thing, folder] : p.owned) {
    bool is_it = false;
    if (auto first = below(folder, path, is_it)) return std::make_pair(thing, *first);
  }
  return std::nullopt;
}

// The keys of the folders from `folder` up to (not including) the application-data folder, whose
// write (a purge) covers what they hold; none outside it.
std::vector<std::string> folders_written_over(fs::path folder) {
  fs::path base;
  {
    Places& p = places();
    std::lock_guard lock(p.mu);
    base = p.data_folder;
  }
  std::vector<std::string> out;
  if (base.empty()) return out;
  bool is_it = false;
  if (!below(base, folder, is_it) || is_it) return out;
  // From base "/d" and folder "/d/a/b" this gives the keys of "/d/a/b" and "/d/a".
  // has_relative_path() ends the walk at the root, whose parent is itself.
  for (fs::path up = std::move(folder); up != base && up.has_relative_path(); up = up.parent_path()) {
    out.push_back(thing_key(kDataFolder, up.string()));
  }
  return out;
}

// An empty `key_one` means that the listing itself is touched; an empty `key_listing`, that no
// listing can cover the thing.
void check(std::string_view key_one, std::string_view key_listing, Access access,
           const std::vector<std::string>& above = {}) {
  const std::shared_ptr<Call>& call = current_call;
  if (!call) return;
  if (call->covers(key_one, key_listing, access, above)) return;
  const bool read_covered = access == Access::Write && call->covers(key_one, key_listing, Access::Read, above);
  violated(*call, key_one.empty() ? key_listing : key_one, access, read_covered);
}

}  // namespace

std::string thing_key(std::string_view thing, std::string_view identity) {
  std::string key(thing);
  // The separator keeps the parts apart: "a b" with "c" and "a" with "b c" give different keys.
  // Since the key holds a null byte, it must not pass through a C string.
  key += '\0';
  key += identity;
  return key;
}
std::string listing_key(std::string_view thing) {
  std::string key(thing);
  key += '\1';
  return key;
}

std::atomic<bool>& checking_flag() {
  static std::atomic<bool> on{read_checking()};
  return on;
}

bool checking() { return checking_flag().load(std::memory_order_relaxed); }
bool check_on() { return checking_flag().exchange(true); }
void check_off() { checking_flag() = false; }

Call::Call(std::string command, std::string row, std::map<std::string, Turn> turns, std::vector<std::string> excepted)
    : command_(std::move(command)), row_(std::move(row)), excepted_(std::move(excepted)), turns_(std::move(turns)) {}

void Call::answered(std::map<std::string, Turn> kept) {
  std::lock_guard lock(mu_);
  // Only the first answer counts; a late one must not bring back turns already let go.
  if (phase_.load() > 0) return;
  turns_ = std::move(kept);
  // What it made stays its own only while it keeps its turn on their listing.
  std::erase_if(made_, [&](const std::string& one) {
    // The part before the null byte is the kind, so "thread" with "abc" stays only if `kept` has a
    // turn, of whatever sort, on the listing of "thread".
    return !turns_.contains(listing_key(std::string_view(one).substr(0, one.find('\0'))));
  });
  phase_ = 1;
}

void Call::kept_turns_left() {
  std::lock_guard lock(mu_);
  turns_.clear();
  made_.clear();
  phase_ = 2;
}

std::string Call::turns_text() const {
  std::lock_guard lock(mu_);
  if (turns_.empty()) return phase_.load() > 0 ? "none left" : "none";
  std::string out;
  for (const auto& [key, turn] : turns_) {
    if (!out.empty()) out += ", ";
    out += readable(key) + ": " + turn_word(turn);
  }
  return out;
}

// An exception names the start of a key, or with a leading '*' any part of it.
bool excepted(const std::vector<std::string>& exceptions, std::string_view key) {
  // Without this test an empty key, which stands for no key at all, would match an exception made
  // of "*" alone.
  if (key.empty()) return false;
  for (const std::string& e : exceptions) {
    if (e.starts_with('*') ? key.find(std::string_view(e).substr(1)) != std::string_view::npos : key.starts_with(e))
      return true;
  }
  return false;
}

bool Call::covers(std::string_view key_one, std::string_view key_listing, Access access,
                  const std::vector<std::string>& above) const {
  if (excepted(excepted_, key_one) || excepted(excepted_, key_listing)) return true;
  std::lock_guard lock(mu_);
  auto covering = [&](std::string_view key) {
    if (key.empty()) return false;
    auto it = turns_.find(std::string(key));
    if (it == turns_.end()) return false;
    // WriteOne and ReadOne never cover here: a call with one of them on a listing still needs
    // other cover, such as a turn on the member itself or having made it.
    return it->second == Turn::Write || (it->second == Turn::Read && access == Access::Read);
  };
  // A write turn on all the data covers anything; a read turn on it covers no other thing.
  if (auto all = turns_.find(thing_key(kAllData, {})); all != turns_.end() && all->second == Turn::Write) return true;
  if (covering(key_one) || covering(key_listing)) return true;
  if (!key_one.empty() && made_.contains(std::string(key_one))) return true;
  for (const std::string& folder : above) {
    auto it = turns_.find(folder);
    if (it != turns_.end() && it->second == Turn::Write) return true;
  }
  return false;
}

bool Call::covers_new(std::string_view key_listing) const {
  if (excepted(excepted_, key_listing)) return true;
  std::lock_guard lock(mu_);
  if (auto all = turns_.find(thing_key(kAllData, {})); all != turns_.end() && all->second == Turn::Write) return true;
  auto it = turns_.find(std::string(key_listing));
  return it != turns_.end() && (it->second == Turn::Write || it->second == Turn::WriteOne);
}

void Call::made(std::string key_one) {
  std::lock_guard lock(mu_);
  made_.insert(std::move(key_one));
}

std::shared_ptr<Call> current() { return current_call; }

// exchange() hands back the enclosing call for the destructor to restore, so scopes must end in
// reverse order, on the thread that opened them.
Scope::Scope(std::shared_ptr<Call> call) : previous_(std::exchange(current_call, std::move(call))) {}
Scope::~Scope() { current_call = std::move(previous_); }

Untied::Untied(std::string_view) : previous_(std::exchange(current_call, nullptr)) {}
Untied::~Untied() { current_call = std::move(previous_); }

void touch(std::string_view thing, std::string_view identity, Access access) {
  if (!current_call) return;
  // An empty identity gives no listing key, so a turn on the kind's listing doesn't cover its only
  // thing.
  check(thing_key(thing, identity), identity.empty() ? std::string() : listing_key(thing), access);
}

void touch_listing(std::string_view thing, Access access) {
  if (!current_call) return;
  check({}, listing_key(thing), access);
}

void touch_new(std::string_view thing) {
  const std::shared_ptr<Call>& call = current_call;
  if (!call) return;
  const std::string key = listing_key(thing);
  // With no identity given, nothing is noted as made, so a later touch of the new thing needs
  // cover of its own.
  if (!call->covers_new(key)) violated(*call, key, Access::Write, false);
}

void touch_made(std::string_view thing, std::string_view identity) {
  const std::shared_ptr<Call>& call = current_call;
  if (!call) return;
  std::string one = thing_key(thing, identity);
  const std::string listing = listing_key(thing);
  // If a write is already covered, nothing is noted. The thing is noted as made only when the
  // right to add a member is what lets it pass; covers() then finds it on later touches.
  if (call->covers(one, identity.empty() ? std::string() : listing, Access::Write)) return;
  if (!call->covers_new(listing)) {
    violated(*call, listing, Access::Write, false);
    return;
  }
  call->made(std::move(one));
}

namespace {
void touch_file_at(const fs::path& file, Access access, bool last_link_followed);

// A path inside a folder the program keeps as a thing of its own is that thing, or its listing
// for the folder itself.
bool touched_as_owned(const fs::path& path, Access access) {
  // Needs a current call. True means the touch is dealt with, violation included, and the caller
  // must stop; false means that no owned folder holds the path. With "/d/ext" owned as
  // "extension", "/d/ext/foo/x.js" touches the thing with identity "foo".
  auto owned = owner(path);
  if (!owned) return false;
  // A write of a folder above it covers it, as it covers any file it holds.
  if (current_call->covers({}, {}, access, folders_written_over(path))) return true;
  if (owned->second.empty()) {
    touch_listing(owned->first, access);
  } else {
    touch(owned->first, owned->second, access);
  }
  return true;
}

// The kind of the files of `folder`.
std::string files_in(const fs::path& folder) { return std::string(kFilesIn) + folder.string(); }
}  // namespace

// A file reached through a link is the file the link leads to, or the link as a member of the
// folder that holds it: a call may name either.
void touch_file(const fs::path& file, Access access) {
  if (!current_call) return;
  touch_file_at(file, access, true);
}

namespace {
void touch_file_at(const fs::path& file, Access access, bool last_link_followed) {
  std::optional<fs::path> path;
  if (last_link_followed) {
    path = canonical_form(file);
  } else if (auto folder = canonical_form(fs::absolute(file).parent_path())) {
    // Only the folder is resolved and the last name is left as given, so a link keeps its own
    // name. absolute() gives a bare "a.gguf" a parent to resolve.
    path = *folder / file.filename();
  }
  if (!path) return;
  if (touched_as_owned(*path, access)) return;
  const fs::path folder = path->parent_path();
  std::string name = path->filename().string();
  {
    Places& p = places();
    std::lock_guard lock(p.mu);
    for (const std::string& suffix : p.companions) {
      // The name must be longer than the suffix, so it can't end up empty. With suffix ".part",
      // "a.gguf.part" counts as "a.gguf"; one suffix at most is taken off.
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        name.resize(name.size() - suffix.size());
        break;
      }
    }
  }
  const std::string one = thing_key(files_in(folder), name);
  const std::string listing = listing_key(files_in(folder));
  const std::vector<std::string> above = folders_written_over(folder);
  if (last_link_followed && !current_call->covers(one, listing, access, above)) {
    // Not as the file the path leads to: perhaps as the link itself, in its own folder.
    std::error_code ec;
    // symlink_status() looks at the link itself, where status() would follow it. An error, or a
    // path that isn't a link, falls through to the checks below.
    if (fs::is_symlink(fs::symlink_status(file, ec))) {
      const std::shared_ptr<Call> call = current_call;
      bool covered = false;
      if (auto folder_of_link = canonical_form(fs::absolute(file).parent_path())) {
        const std::string link_folder = files_in(*folder_of_link);
        covered = call->covers(thing_key(link_folder, file.filename().string()), listing_key(link_folder), access,
                               folders_written_over(*folder_of_link));
      }
      if (covered) return;
    }
  }
  // For reads only, and the full canonical path must be in the list, so the exception opens no
  // other file.
  if (access == Access::Read && std::find(entry_files.begin(), entry_files.end(), *path) != entry_files.end() &&
      current_call->covers(thing_key(kModelEntryFiles, {}), {}, access)) {
    return;
  }
  check(one, listing, access, above);
}
}  // namespace

// Copies the outer scope's list and then adds to it, so a nested scope covers the files of both.
EntryFiles::EntryFiles(const std::vector<fs::path>& files) : previous_(entry_files) {
  if (!current_call) return;
  for (const fs::path& file : files) {
    if (auto c = canonical_form(file)) entry_files.push_back(std::move(*c));
  }
}
EntryFiles::~EntryFiles() { entry_files = std::move(previous_); }

void touch_folder(const fs::path& folder, Access access) {
  if (!current_call) return;
  auto path = canonical_form(folder);
  if (!path) return;
  if (touched_as_owned(*path, access)) return;
  if (access == Access::Read) {
    // Its listing of files; a write of it or of a folder above covers that too.
    check({}, listing_key(files_in(*path)), access, folders_written_over(*path));
  } else {
    // Inside the data folder the folder's own key is also the first of those above it; outside,
    // that list is empty.
    check(thing_key(kDataFolder, path->string()), {}, access, folders_written_over(*path));
  }
}

void own_folder(std::string_view thing, const fs::path& folder) {
  auto path = folder.empty() ? std::optional<fs::path>() : canonical_form(folder);
  Places& p = places();
  std::lock_guard lock(p.mu);
  // A thing owns one folder at most. The old entry goes even when the new path is empty or can't
  // be resolved, and then the thing owns none.
  std::erase_if(p.owned, [&](const auto& entry) { return entry.first == thing; });
  if (path) p.owned.emplace_back(std::string(thing), *path);
}

void companion_suffix(std::string_view suffix) {
  Places& p = places();
  std::lock_guard lock(p.mu);
  if (std::find(p.companions.begin(), p.companions.end(), suffix) != p.companions.end()) return;
  p.companions.emplace_back(suffix);
  std::sort(p.companions.begin(), p.companions.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void set_data_folder(const fs::path& folder) {
  auto path = canonical_form(folder);
  Places& p = places();
  std::lock_guard lock(p.mu);
  p.data_folder = path.value_or(fs::path());
}

void on_violation(std::function<void(const Violation&)> handler) {
  Places& p = places();
  std::lock_guard lock(p.mu);
  p.handler = std::move(handler);
}

}  // namespace qel::footprint
