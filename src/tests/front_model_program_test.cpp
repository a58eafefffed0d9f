// Random sequences of HTTP/2 frames for one connection (qel_dashboard_server/tests/front_model.h),
// at times several sequences at once on connections of their own, sent over raw HTTP/2 on loopback
// to the program's own local dashboard within the windows it gives, every request under the
// signed-in token and asking for a workspace of a name of its own: each stream comes to what the
// model of the rules says (a workspace made if and only if its request ended whole and valid, each
// refusal with its status and one answer a stream, the connection ended with its GOAWAY code), and
// the program's memory, at its peak during a run and after it, stays within a bound of what the
// run sent.
//
// The seeds of sequences that once broke a rule run first; then new seeds for a bounded time
// (QEL_FRONT_MODEL_SECONDS, 30 by default), from QEL_FRONT_MODEL_FIRST_SEED (1000 by default), or
// exactly QEL_FRONT_MODEL_SEEDS of them when that is set, for a longer search.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel_dashboard_server/tests/front_model.h"
#include "src/tests/dashboard_account_fixture.h"

namespace qel::app {
namespace {

namespace model = qel::dashboard_server::front_model;
namespace h2 = qel::testing::h2raw;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Sequences that once broke a rule, with what they found.
const std::vector<uint64_t> kFoundSeeds = {
    1004,  // a whole first message, then a reset or the connection's end: the workspace made later
    1008,  // a whole first message and a cut second one, END_STREAM: refused 13, yet the workspace made
    1018,  // the same, a second message announcing the largest length taken
    1014,  // a header list past the core's limit: the connection closed, the other streams refused 8
    1225,  // header blocks decoding to megabytes: 118 MiB at the peak, 55 MiB left after
    1230,  // likewise, 63 MiB at the peak
    1011,  // a valid first message and an undecodable second one: must be refused 13, not run
    1016,  // likewise, with more streams beside it
};

std::optional<uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), nullopt when it cannot be read.
std::optional<double> status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return std::nullopt;
}
// Starts a new peak for VmHWM; false when the process's peak cannot be reset.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The memory a sequence may leave or take at its peak beyond what the program had before it: what
// any connection and a few calls take, and a multiple of what the sequence sent.
double memory_bound_mib(size_t sent) { return 24.0 + 16.0 * static_cast<double>(sent) / (1 << 20); }

bool matches(const model::Status& want, int code, const std::optional<std::string>& message) {
  if (want.code != code) return false;
  if (want.message.empty()) return !message || message->empty();
  if (!message) return false;
  return want.message_prefix ? message->rfind(want.message, 0) == 0 : *message == want.message;
}

std::string statuses_text(const model::Verdict& v) {
  std::string out;
  for (const auto& s : v.statuses) out += (out.empty() ? "" : " or ") + std::to_string(s.code) + " \"" + s.message + "\"";
  return out;
}

std::string answer_text(const h2::StreamAnswer* got) {
  if (!got) return "nothing";
  std::string out;
  if (const auto status = got->header("grpc-status")) out += "status " + *status;
  if (const auto message = got->header("grpc-message")) out += " \"" + *message + "\"";
  if (got->reset) out += " RST_STREAM " + std::to_string(*got->reset);
  if (!got->ended && !got->reset) out += " (not ended)";
  return out.empty() ? "an answer without status" : out;
}

class FrontModelProgram : public testing::DashboardAccountFixture {
 protected:
  // The workspaces made so far whose names start with `start`, by name (with how many were made).
  std::map<std::string, size_t> made(const std::string& start) {
    std::map<std::string, std::set<std::string>> ids;
    for (const auto& j : synced_objects(token_, [&](const Json& j) {
           return j.contains("id") && j.value("name", "").rfind(start, 0) == 0;
         })) {
      ids[j["name"].get<std::string>()].insert(j["id"].get<std::string>());
    }
    std::map<std::string, size_t> out;
    for (const auto& [name, set] : ids) out[name] = set.size();
    return out;
  }

  // One sequence on a connection of its own.
  struct Run {
    std::string names;  // the start of the name of every workspace it asks for
    std::optional<h2::Connection> c;
    model::Sequence q;
    std::optional<model::Writer> writer;
    model::Frames frames;
    size_t next = 0;  // its next piece
    // Flow control: what the server's SETTINGS give each stream, and the DATA sent so far.
    uint64_t stream_window = 65535;
    uint64_t sent = 0;
    std::map<uint32_t, uint64_t> sent_on;
    std::vector<std::string> faults;
  };

  // Whether the windows the server gave allow the piece's DATA.
  static bool window_for(Run& run, const model::Piece& piece) {
    const h2::Answer& a = run.c->answer();
    const auto given = [&](uint32_t id) { return a.window_given.count(id) ? a.window_given.at(id) : 0; };
    uint64_t total = 0;
    std::map<uint32_t, uint64_t> on;
    for (const auto& [id, n] : piece.flow) total += n, on[id] += n;
    if (run.sent + total > 65535 + given(0)) return false;
    for (const auto& [id, n] : on) {
      if (run.sent_on[id] + n > run.stream_window + given(id)) return false;
    }
    return true;
  }

  // Writes the run's next piece once the windows allow it; false when the run has no more to send
  // (all sent, the connection gone, or the window never came).
  bool send_next(Run& run) {
    if (run.next >= run.frames.pieces.size() || !run.c) return false;
    const model::Piece& piece = run.frames.pieces[run.next++];
    if (!window_for(run, piece)) {
      run.c->read(wait_, [&](const h2::Answer& a) { return a.closed || window_for(run, piece); });
      if (!window_for(run, piece)) {
        if (!run.c->answer().closed) run.faults.push_back("the server gave no window for the DATA of piece " + std::to_string(run.next - 1));
        run.next = run.frames.pieces.size();
        return false;
      }
    }
    if (!run.c->send(piece.bytes)) {
      run.next = run.frames.pieces.size();
      return false;
    }
    sent_ += piece.bytes.size();
    for (const auto& [id, n] : piece.flow) run.sent += n, run.sent_on[id] += n;
    if (piece.pause) run.c->read(milliseconds(20));
    return true;
  }

  // Runs the sequence of `seed`, at times with others beside it, each on a connection of its own
  // and their pieces sent in turn; the faults, each a line. `measure` checks the memory too.
  std::vector<std::string> run_sequences(uint64_t seed, bool measure) {
    // Names of one length whichever run this is, so that a seed makes the same bytes each time.
    const std::string run_number = std::to_string(++runs_);
    const std::string base = "fm" + std::to_string(seed) + "r" +
                             std::string(run_number.size() < 5 ? 5 - run_number.size() : 0, '0') + run_number;
    model::Random together(seed ^ 0xc0c0c0c0ull);
    const size_t beside = together.chance(25) ? together.between(1, 2) : 0;
    std::vector<std::unique_ptr<Run>> runs;
    for (size_t k = 0; k <= beside; ++k) {
      auto run = std::make_unique<Run>();
      run->names = base + (k == 0 ? "" : "s" + std::to_string(k));
      const uint64_t run_seed = k == 0 ? seed : seed * 1000003 + k;
      run->c = h2::Connection::open(port_);
      if (!run->c) return {"no connection"};
      const h2::Answer& a = run->c->read(wait_, [](const h2::Answer& a) { return a.got_settings || a.closed; });
      if (!a.got_settings) return {"no SETTINGS from the server"};
      const size_t table = std::min<uint32_t>(a.setting(0x1).value_or(4096), 4096);
      run->stream_window = a.setting(0x4).value_or(65535);
      run->q = model::plan(run_seed, run->names, token_, a.setting(0x6), table);
      run->writer.emplace(run->q, run_seed);
      run->frames = run->writer->write();
      runs.push_back(std::move(run));
    }

    const pid_t pid = program_->pid();
    const auto before = status_mib(pid, "VmRSS");
    const bool peak_known = measure && reset_peak(pid);
    sent_ = 0;
    for (bool more = true; more;) {
      more = false;
      for (auto& run : runs) more = send_next(*run) || more;
    }
    for (auto& run : runs) finish(*run);

    // The memory the sequences took (before the look at what they made, which takes some of its own).
    std::vector<std::string> faults;
    const auto after = status_mib(pid, "VmRSS");
    if (measure && before && after) {
      const double bound = memory_bound_mib(sent_);
      most_left_ = std::max(most_left_, *after - *before);
      if (*after - *before > bound) {
        faults.push_back("the program's memory grew " + std::to_string(*after - *before) + " MiB (bound " +
                         std::to_string(bound) + ")");
      }
      const auto peak = status_mib(pid, "VmHWM");
      if (peak_known && peak) most_taken_ = std::max(most_taken_, *peak - *before);
      if (peak_known && peak && *peak - *before > bound) {
        faults.push_back("the program's memory peaked " + std::to_string(*peak - *before) + " MiB above its rest (bound " +
                         std::to_string(bound) + ")");
      }
    }
    if (runs.size() > 1) ++drawn_["connections beside another"];
    for (auto& run : runs) {
      judge(*run, seed);
      for (auto& f : run->faults) {
        faults.push_back((runs.size() > 1 ? "connection " + run->names + ": " : std::string()) + std::move(f));
      }
    }
    return faults;
  }

  // Reads what every stream of the run is owed, then ends the connection as its sequence says.
  void finish(Run& run) {
    if (!run.c) return;
    h2::Connection& c = *run.c;
    const model::Sequence& q = run.q;
    // Every stream owed an answer gets it before the connection ends.
    const auto owed = [&q](const h2::Answer& a) {
      if (a.closed) return true;
      for (const auto& s : q.streams) {
        if (!s.verdict.answered()) continue;
        const auto it = a.streams.find(s.id);
        if (it == a.streams.end() || !(it->second.ended || it->second.reset)) return false;
      }
      return true;
    };
    const h2::Answer& a = c.read(wait_, owed);
    if (a.goaway) {
      run.faults.push_back("GOAWAY " + std::to_string(*a.goaway) + " before the connection's end");
    } else if (a.closed) {
      run.faults.push_back("the server closed the connection before its end (" + a.broken + ")");
    }
    const std::string violation = run.writer->violation(run.frames);
    switch (q.close) {
      case model::Close::keep:
        c.read(milliseconds(50));
        break;
      case model::Close::goaway:
        c.send(h2::goaway(0, h2::kNoError));
        c.read(milliseconds(100), [](const h2::Answer& a) { return a.closed; });
        c.close();
        break;
      case model::Close::close:
        c.close();
        break;
      default: {
        const uint32_t code = q.close == model::Close::oversized_frame ? h2::kFrameSizeError : h2::kProtocolError;
        if (!a.closed) {
          c.send(violation);
          c.read(wait_, [](const h2::Answer& a) { return a.closed; });
          if (a.goaway != code) {
            run.faults.push_back("ended with GOAWAY " + (a.goaway ? std::to_string(*a.goaway) : std::string("none")) +
                                 ", not " + std::to_string(code));
          }
          if (!a.closed) run.faults.push_back("not closed after its GOAWAY");
        }
        c.close();
      }
    }
  }

  // What each stream of the run came to, against what the model says.
  void judge(Run& run, uint64_t seed) {
    const model::Sequence& q = run.q;
    const h2::Answer& a = run.c->answer();
    const auto ran = made(run.names + "-");
    std::set<std::string> may_run;
    for (const auto& s : q.streams) {
      const auto it = a.streams.find(s.id);
      const h2::StreamAnswer* got = it == a.streams.end() ? nullptr : &it->second;
      const auto status_text = got ? got->header("grpc-status") : std::nullopt;
      const int status = status_text ? std::atoi(status_text->c_str()) : -1;  // -1: none
      const auto message = got ? got->header("grpc-message") : std::nullopt;
      const size_t times = ran.count(s.name) ? ran.at(s.name) : 0;
      const model::Verdict& v = s.verdict;
      std::string fault;
      switch (v.kind) {
        case model::Verdict::runs:
          may_run.insert(s.name);
          if (status != 0 || times != 1) fault = "answered " + answer_text(got) + ", made " + std::to_string(times) + " times";
          break;
        case model::Verdict::refused: {
          bool one = false;
          for (const auto& want : v.statuses) one = one || (status >= 0 && matches(want, status, message));
          if (!one || times != 0) fault = "answered " + answer_text(got) + ", made " + std::to_string(times) + " times";
          if (one && s.target == model::Target::compressed && status == 12 &&
              got->header("grpc-accept-encoding") != "identity") {
            fault = "no \"grpc-accept-encoding: identity\" with its refusal";
          }
          break;
        }
        case model::Verdict::refused_somehow:
          if (!(got && got->reset) && !(status > 0)) fault = "answered " + answer_text(got);
          if (times != 0) fault += " made " + std::to_string(times) + " times";
          break;
        case model::Verdict::no_run:
          if (status == 0 || times != 0) fault = "answered " + answer_text(got) + ", made " + std::to_string(times) + " times";
          break;
        case model::Verdict::may_run:
          may_run.insert(s.name);
          if (times > 1 || (status == 0 && times != 1) || (status > 1 && times != 0)) {
            fault = "answered " + answer_text(got) + ", made " + std::to_string(times) + " times";
          }
          break;
      }
      // One answer a stream: nothing after the end of the stream.
      if (got && got->after_end > 0) fault += " then " + std::to_string(got->after_end) + " more frames after its end";
      if (!fault.empty()) {
        run.faults.push_back("stream " + std::to_string(s.id) + " (" + s.what + "): must be " + model::kind_name(v.kind) +
                             (v.statuses.empty() ? "" : " " + statuses_text(v)) + "; " + fault);
      }
    }
    for (const auto& [name, times] : ran) {
      if (!may_run.count(name)) run.faults.push_back("made a workspace no whole request asked for: " + name.substr(0, 60));
    }
    if (q.close == model::Close::keep) run.c->close();
    if (!run.faults.empty()) {
      static const char* ends[] = {"kept", "the client's GOAWAY", "closed", "HEADERS on an even stream",
                                   "HEADERS on a lower stream never opened", "a frame past the frame size"};
      std::string streams;
      for (const auto& s : q.streams) {
        streams += "\n    " + std::to_string(s.id) + ": " + s.what + ", header list " +
                   std::to_string(model::list_size(s.fields)) + " B, " + model::kind_name(s.verdict.kind);
      }
      run.faults.push_back("streams:" + streams + "\n  frames:" + run.frames.log + "; the connection " +
                           ends[static_cast<int>(q.close)]);
    }
    for (const auto& s : q.streams) {
      ++drawn_[model::kind_name(s.verdict.kind)];
      for (const char* mark : {"forged-call", "reset-after-trailers", "list:", "no-content-type", "large body"}) {
        if (s.what.find(mark) != std::string::npos) ++drawn_[mark];
      }
      for (const auto& st : s.verdict.statuses) {
        if (st.message == model::kTailRefusal) ++drawn_["past the held tail's bound"];
      }
    }
    // The names no request of the sequence made, for a last look once all ran (a request that runs
    // late).
    for (const auto& s : q.streams) {
      if (!may_run.count(s.name) && !ran.count(s.name)) never_[s.name] = seed;
    }
  }

  std::string token_;
  int port_ = 0;
  milliseconds wait_{15'000};
  size_t runs_ = 0;
  size_t sent_ = 0;  // the bytes the sequences of one run sent
  double most_left_ = 0, most_taken_ = 0;  // the most memory a sequence left, and took at its peak (MiB)
  std::map<std::string, uint64_t> never_;  // names no request may make, with their seeds
  std::map<std::string, size_t> drawn_;    // streams of each kind and each mark drawn, for the summary
};

TEST_F(FrontModelProgram, EveryStreamComesToWhatTheRulesSay) {
  start({{"QEL_LOG", "ponterra_lib=debug"}});  // the log names the dashboard's port
  token_ = sign_in();
  ASSERT_FALSE(token_.empty()) << log();
  port_ = dashboard_port();
  ASSERT_NE(port_, 0);

  const auto budget = std::chrono::seconds(env_number("QEL_FRONT_MODEL_SECONDS").value_or(30));
  const auto count = env_number("QEL_FRONT_MODEL_SEEDS");
  const uint64_t first = env_number("QEL_FRONT_MODEL_FIRST_SEED").value_or(1000);
  const auto began = Clock::now();
  size_t failed = 0, ran = 0;
  // The first sequences set the program's connections and threads up: their memory is not judged.
  constexpr size_t kWarmUp = 3;
  const auto run = [&](uint64_t seed) {
    const auto faults = run_sequences(seed, ran++ >= kWarmUp);
    if (faults.empty()) return;
    ++failed;
    std::string text;
    for (const auto& f : faults) text += "\n  " + f;
    ADD_FAILURE() << "seed " << seed << ":" << text;
  };
  for (uint64_t seed : kFoundSeeds) run(seed);
  // Eight failed sequences are enough to read; the rest of the search adds nothing to them.
  for (uint64_t seed = first; failed < 8; ++seed) {
    if (count ? seed - first >= *count : Clock::now() - began > budget) break;
    run(seed);
  }
  // A request that ran late (after its sequence's own look) shows now.
  for (const auto& [name, times] : made("fm")) {
    if (never_.count(name)) ADD_FAILURE() << "seed " << never_.at(name) << ": made late: " << name.substr(0, 60);
  }
  std::printf("%zu sequences in %.1f s; the most memory one left %.1f MiB, took at its peak %.1f MiB\n", ran,
              std::chrono::duration<double>(Clock::now() - began).count(), most_left_, most_taken_);
  std::string drawn;
  for (const auto& [what, n] : drawn_) drawn += (drawn.empty() ? "" : ", ") + what + " " + std::to_string(n);
  std::printf("streams drawn: %s\n", drawn.c_str());
}

}  // namespace
}  // namespace qel::app
