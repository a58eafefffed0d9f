// The shell without a display: calls come in through call(), answers and events go out as lines of
// JSON text through one output callback, in order: on the thread that runs the loop, or an event
// on the thread that emits it while the loop has nothing queued (one line at a time either way).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/intake.h"
#include "platform/shell/shell.h"

namespace qel::shell {

class HeadlessShell : public Shell {
 public:
  // Output lines (compact JSON text, no line break): {"id":...,"ok":true,"value":...} or
  // {"id":...,"ok":false,"error":...} for answers, {"event":name,"payload":...} (plus "window" for
  // targeted events) for events. A written answer or payload is embedded verbatim.
  using Output = std::function<void(const std::string& line)>;
  // Called on the loop's thread whenever it has handed out lines and nothing more is queued, so an
  // output that buffers its lines passes them on in batches, never keeping one back while idle.
  using Flush = std::function<void()>;

  static std::shared_ptr<HeadlessShell> create(ApplicationContext context, Output output, Flush flush = {});

  // A way out for one line in parts: begin, the parts in order, end (which ends the line). With
  // one set, an answer written in pieces (WrittenJson::pieces) is made on the answering call's
  // thread and written {"id":...,"value":...,"ok":true}, or, when the pieces fail once some are
  // put, {"id":...,"value":<what they put>,"ok":false,"error":...} (before any, the usual error
  // line). Up to kGatheredAnswer bytes it is gathered and goes out as one line; a longer one goes
  // out in parts as it is made, never held whole, the lines written meanwhile right behind it.
  // Without one, such an answer is gathered and written as one line. Set before run().
  struct PartOutput {
    std::function<void()> begin;
    std::function<void(std::string_view part)> put;
    std::function<void()> end;
  };
  void set_part_output(PartOutput output);
  // Whether every call of the input so far has been handed on (call_lines returned for it): asked
  // after a failed setup, which answers the calls read until then with its failure before the
  // program ends. Without one, the calls queued at the failure are answered. Set before run().
  void set_input_settled(std::function<bool()> settled) { input_settled_ = std::move(settled); }

  // Any thread: queues a call as if a page of `call.window` sent it.
  void call(Json id, IncomingCall call);
  // Any thread: one input line of the headless program (see read_call_line): queued as a call,
  // or answered with its "invalid input line" error (carrying its id when one can be read). When
  // kMaxQueuedLines lines wait for the loop, the next one waits here until half of them are taken
  // up (further input stays unread in its pipe instead of piling up in memory).
  void call_line(std::string_view line);
  // Any thread: several input lines in order, as call_line takes them one by one (read first, then
  // queued together).
  void call_lines(std::span<const std::string_view> lines);
  static constexpr int kMaxQueuedLines = 256;
  // Any thread: ends the loop once every call made so far has its answer; closing() is cancelled
  // at once.
  void exit_when_idle();
  // Addresses handed to the system by the opener (recorded instead of launched).
  std::vector<std::string> opened() const;
  int focus_requests() const;
  // Any thread: answers for the coming file dialogs, one each, in order (a path, an array of
  // paths, or null for a cancelled dialog). A dialog with no scripted answer left is cancelled.
  void script_dialog_answers(std::vector<Json> answers);
  // The dialogs shown so far, in order.
  std::vector<DialogRequest> dialog_requests() const;

  void post(std::function<void()> task) override;
  void exit(int code) override;
  Status create_window(const WindowSpec& window_spec) override;
  std::vector<std::string> window_labels() const override;
  Status focus_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  void show_dialog(const std::string& window, DialogRequest request, std::function<void(Json)> done) override;
  Status open_with_system(const std::string& uri) override;
  int run() override;

 protected:
  bool answers_take_pieces() const override { return static_cast<bool>(part_output_.put); }
  HeadlessShell(ApplicationContext context, Output output, Flush flush);
  void deliver_event(const std::optional<std::string>& target, const std::string& name, const Reply& payload) override;
  bool deliver_event_now(const std::optional<std::string>& target, std::string_view name,
                         const Reply& payload) override;
  // The calls read so far are answered with the failure before the loop ends (run()).
  void setup_failed(const std::string&) override;

 private:
  // Loop thread: one line to the output.
  void write_line(const std::string& line);
  // The sink of a call: its answer line goes out through write_answer.
  CallContext::Sink answer_sink(Json id);
  // Loop thread: input lines in order, each a call or the answer to a line that is none; each
  // gives its place back as it is taken up.
  void take_up_lines(std::vector<CallLine>& lines);
  static std::string event_line(const std::optional<std::string>& target, std::string_view name,
                                const Reply& payload);
  void line_taken_up();
  // After a failed setup: the calls handed on until the input is settled are taken up (each
  // refused with the failure), then the loop ends with exit code 1.
  int refuse_until_input_settles(std::deque<std::function<void()>>& batch);
  // An answer line, from any thread: out behind everything queued before it.
  void write_answer(std::string line);
  // An answer written in pieces, from any thread: out behind everything queued before it.
  void write_pieces_answer(Json id, std::shared_ptr<const WrittenJson::Pieces> pieces);
  // An answer written in pieces, off the loop on the answering thread (answer_sink).
  void answer_from_pieces(const Json& id, const WrittenJson::Pieces& pieces);
  bool streaming() {
    std::lock_guard lines(lines_mu_);
    return streams_ > 0;
  }
  // The most of an answer in pieces gathered before it goes out as it is made.
  static constexpr size_t kGatheredAnswer = size_t{8} << 20;
  PartOutput part_output_;
  std::function<bool()> input_settled_;
  Output output_;
  Flush flush_;
  bool unflushed_ = false;  // loop thread only
  std::mutex out_mu_;       // held while a line goes out (taken after mu_ when both are held)
  // The streamed answers that have the output or wait for it, and the lines written meanwhile,
  // which follow them (taken before out_mu_ by a line; a stream takes it alone, then with out_mu_).
  std::mutex lines_mu_;
  int streams_ = 0;
  std::vector<std::string> held_lines_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool exiting_ = false;
  std::atomic<bool> setup_failed_{false};  // set under mu_
  bool loop_waiting_ = false;  // the loop waits for tasks, every earlier line is out; under mu_
  std::atomic<bool> stopping_{false};  // exiting_, read without the lock
  int exit_code_ = 0;
  bool exit_when_idle_ = false;
  // Input lines handed to the loop and not yet taken up: raised under mu_, lowered by the loop.
  std::atomic<int> queued_lines_{0};
  std::condition_variable room_;
  int pending_calls_ = 0;  // touched on the loop thread only
  std::atomic<std::thread::id> loop_thread_{};  // set by run() before anything runs on it
  // Queued tasks other than calls so far (calls write nothing when taken up; these may): raised
  // when one is queued.
  std::atomic<std::uint64_t> others_queued_{0};
  // Loop thread: answer lines waiting for their task, a group per task, in order; the last group
  // takes further answers while others_queued_ still has the value its task was queued with.
  std::deque<std::vector<std::string>> answer_groups_;
  std::uint64_t open_group_mark_ = 0;
  std::vector<std::string> windows_;
  std::vector<std::string> opened_;
  int focus_requests_ = 0;
  std::deque<Json> dialog_answers_;
  std::vector<DialogRequest> dialog_requests_;
};

}  // namespace qel::shell
