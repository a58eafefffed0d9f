// What a call touches, checked against the turns its row gives it.
//
// The order of calls (the dispatcher's queues) holds only as far as a row names what its handler
// touches. So every access to a thing the order keeps says so here, naming the thing as the order
// names it: a file or folder by its canonical path, a stored record by its kind and id, a registry
// (models, downloads, extensions), the dashboard client, the log. The dispatcher installs the
// footprint of the call it starts (its command, its row and its turns) on the thread that runs it;
// work the call starts on the runtime's pools or the shell's tasks carries it along, so a download
// session or an ingestion runs under the call that started it. A touch that none of the call's
// turns covers, or a write under a read turn, is a violation: the check logs an ERROR naming the
// command, the thing and the row, and aborts the program (a test that sees it fails).
//
//   footprint::touch("thread", "thread:abc", footprint::Access::Write);
//   footprint::touch_file("/data/dlp/a.gguf", footprint::Access::Read);
//
// The check runs only when the environment variable QEL_CHECK_FOOTPRINTS is set to a value other
// than "" or "0" when the process starts (every test ctest runs has it set); otherwise no footprint
// is made and a touch costs one test of a flag. A value that is an absolute path surveys instead of
// stopping: each violation is appended to that file as a line, and the program goes on (to read
// a whole suite's findings at once).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::footprint {

// How a call stands on one thing (the dispatcher's turns): on a thing itself it writes or reads; on
// the listing of a kind it writes or reads the whole listing, or stands for a call on one member.
enum class Turn : unsigned char { Write, Read, WriteOne, ReadOne };
enum class Access : unsigned char { Read, Write };

// The keys of the order: one thing, "{thing}\0{identity}" (an empty identity: the only thing of its
// kind), and the listing of a kind, "{thing}\1".
std::string thing_key(std::string_view thing, std::string_view identity);
std::string listing_key(std::string_view thing);

// The kinds every part names the same way.
inline constexpr std::string_view kAllData = "application data";  // the application-data folder as a whole
inline constexpr std::string_view kDataFolder = "data folder";    // a folder by its canonical path
inline constexpr std::string_view kFilesIn = "file in ";          // "file in {folder}": the files of a folder

// Whether the check is on in this process.
bool checking();
// Turns it on from here on, for the tests of the check itself (whatever the environment says);
// answers whether it was on. check_off turns it off again, for such a test that ends.
bool check_on();
void check_off();

// The footprint of one call: its command, its row in words, the turns it takes, and the kinds of
// things its row states as exceptions (matched as prefixes of a key).
class Call {
 public:
  Call(std::string command, std::string row, std::map<std::string, Turn> turns, std::vector<std::string> excepted);
  const std::string& command() const { return command_; }
  const std::string& row() const { return row_; }
  // The turns the call's work may still rely on. At its answer the call keeps only `kept` (the
  // turns its work keeps past the answer, rt::keep_turns), and none once that work lets them go.
  void answered(std::map<std::string, Turn> kept);
  void kept_turns_left();
  // A text naming the turns it takes now.
  std::string turns_text() const;

  // Whether the call may touch the one thing under `key_one` (a member of `key_listing`'s kind),
  // or the listing itself when `key_one` is empty; `above`, folders above a file that a write of
  // covers it.
  bool covers(std::string_view key_one, std::string_view key_listing, Access access,
              const std::vector<std::string>& above = {}) const;
  // Whether it may make a new member of the listing under `key_listing`.
  bool covers_new(std::string_view key_listing) const;
  // Notes `key_one` as made by this call: its later touches are the call's own.
  void made(std::string key_one);
  bool answered_already() const { return phase_.load() > 0; }

 private:
  std::string command_;
  std::string row_;
  std::vector<std::string> excepted_;
  mutable std::mutex mu_;
  std::map<std::string, Turn> turns_;
  std::set<std::string> made_;  // things this call made under ids no call named before
  std::atomic<int> phase_{0};  // 0 running, 1 answered, 2 kept turns let go
};

// The call the current thread's work runs for, or null (work no call started: the start, a server
// of the program's own, a test).
std::shared_ptr<Call> current();

// Installs `call` as the current thread's call for the scope's length (the enclosing one after it).
class Scope {
 public:
  explicit Scope(std::shared_ptr<Call> call);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::shared_ptr<Call> previous_;
};

// Work that runs under no call from here on, whichever call started it: a service the program keeps
// for all calls (a model's server watch, a cache's refresh), started lazily by the first call that
// needs it. `reason` says why; the scope is named in the exception list of the command table.
class Untied {
 public:
  explicit Untied(std::string_view reason);
  ~Untied();
  Untied(const Untied&) = delete;
  Untied& operator=(const Untied&) = delete;

 private:
  std::shared_ptr<Call> previous_;
};

// `work` made to run under the current thread's call on a thread of its own (a reader of a child's
// output), as the runtime's tasks carry it.
template <class F>
auto carried(F work) {
  return [call = current(), work = std::move(work)](auto&&... args) mutable {
    const Scope under(call);
    return work(std::forward<decltype(args)>(args)...);
  };
}

// One thing of a kind (an empty identity: the only one) is read or written.
void touch(std::string_view thing, std::string_view identity, Access access);
// The listing of a kind (every member at once) is read or written.
void touch_listing(std::string_view thing, Access access);
// A new thing of a kind is made under an id no call named before: a write of one member of its
// listing.
void touch_new(std::string_view thing);
// One thing of a kind is made under `identity`: covered by a write of it, or by a write of one
// member of its listing (an id no call named before), after which the call's touches of it are
// its own.
void touch_made(std::string_view thing, std::string_view identity);
// A file (or what stands at its path) is read or written: by its canonical path, as a member of
// its folder's files; a write of a folder above it inside the application-data folder covers it.
void touch_file(const std::filesystem::path& file, Access access);
// A folder: read, the listing of its files; written, the folder itself (made, moved or removed).
void touch_folder(const std::filesystem::path& folder, Access access);

// The files of a folder the program keeps as a thing of its own (the installed extensions' folder):
// a file under `folder` is then the thing `thing` whose identity is the first name below `folder`.
// Only touches below it are mapped; set again when the folder moves; an empty path removes it.
void own_folder(std::string_view thing, const std::filesystem::path& folder);

// A file kept beside another as a part of it (a download's partial file, "{name}{suffix}"): a touch
// of it is a touch of the file it belongs to.
void companion_suffix(std::string_view suffix);

// The files a load of a model entry opens (its model file and projector), declared by the loader
// for the scope's length on its thread. A read of one of them is also the thing kModelEntryFiles,
// which a row that loads the entry its earlier choice registered states as its exception: that
// exception covers those files and no other.
inline constexpr std::string_view kModelEntryFiles = "model entry files";
class EntryFiles {
 public:
  explicit EntryFiles(const std::vector<std::filesystem::path>& files);
  ~EntryFiles();
  EntryFiles(const EntryFiles&) = delete;
  EntryFiles& operator=(const EntryFiles&) = delete;

 private:
  std::vector<std::filesystem::path> previous_;
};

// The application-data folder: a write of a folder between it and a file covers the file.
void set_data_folder(const std::filesystem::path& folder);

// What a violation names.
struct Violation {
  std::string command;
  std::string row;
  std::string thing;  // the key, readable: "{kind} {identity}"
  Access access = Access::Read;
  bool after_answer = false;
  std::string message;
};
// Replaces what a violation does (log an ERROR and abort); an empty function restores that. For
// the tests of the check itself.
void on_violation(std::function<void(const Violation&)> handler);

}  // namespace qel::footprint
