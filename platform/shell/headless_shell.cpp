#include "platform/shell/headless_shell.h"

#include <algorithm>
#include <thread>

#include "common/flush_batch.h"
#include "common/json.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/shell/intake.h"

namespace qel::shell {

HeadlessShell::HeadlessShell(ApplicationContext context, Output output, Flush flush)
    : Shell(std::move(context)), output_(std::move(output)), flush_(std::move(flush)) {}

std::shared_ptr<HeadlessShell> HeadlessShell::create(ApplicationContext context, Output output, Flush flush) {
  return std::shared_ptr<HeadlessShell>(new HeadlessShell(std::move(context), std::move(output), std::move(flush)));
}

void HeadlessShell::write_line(const std::string& line) {
  if (!output_) return;
  std::lock_guard lines(lines_mu_);
  // A streamed answer has the output: the line follows it, and nothing waits for it meanwhile.
  if (streams_ > 0) {
    held_lines_.push_back(line);
    return;
  }
  std::lock_guard out(out_mu_);
  output_(line);
  unflushed_ = true;
}

void HeadlessShell::answer_from_pieces(const Json& id, const WrittenJson::Pieces& pieces) {
  // Made here, on the answering call's own thread and in its turn, not on the loop: a long answer
  // holds back no call, and answers made at once are made side by side. An answer of up to
  // kGatheredAnswer bytes is gathered and goes out as one line, holding back no other answer; a
  // longer one then takes the output and goes out as it is made (never held whole), the lines
  // written meanwhile right behind it.
  std::string gathered;
  std::unique_lock<std::mutex> out;
  std::string head = "{\"id\":";
  append_reply_text(head, id);
  head += ",\"value\":";
  auto made = run_pieces(pieces, [&](std::string_view piece) {
    std::string mended;
    if (!unicode::is_valid_utf8(piece)) {
      mended = unicode::to_valid_utf8(piece);
      piece = mended;
    }
    if (out.owns_lock()) {
      part_output_.put(piece);
      return;
    }
    gathered += piece;
    if (gathered.size() < kGatheredAnswer || !part_output_.put) return;
    {
      std::lock_guard lines(lines_mu_);
      ++streams_;
    }
    out = std::unique_lock(out_mu_);
    part_output_.begin();
    part_output_.put(head);
    part_output_.put(gathered);
    gathered = std::string();
  });
  std::string tail = made.ok() ? ",\"ok\":true" : ",\"ok\":false,\"error\":";
  if (!made.ok()) append_reply_text(tail, made.error());
  tail += '}';
  if (!out.owns_lock()) {
    // The same line as one written as it is made; nothing put is the usual line.
    if (gathered.empty()) {
      write_answer(made.ok() ? answer_line(id, true, Json(nullptr)) : answer_line(id, false, made.error()));
    } else {
      write_answer(head + gathered + tail);
    }
    return;
  }
  part_output_.put(tail);
  part_output_.end();
  {
    std::lock_guard lines(lines_mu_);
    if (--streams_ == 0) {
      for (const std::string& line : held_lines_) output_(line);
      held_lines_.clear();
    }
  }
  if (flush_) flush_();
  out.unlock();
  post([this] { --pending_calls_; });
}

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    others_queued_.fetch_add(1, std::memory_order_relaxed);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void HeadlessShell::exit(int code) {
  closing().cancel();
  {
    std::lock_guard lock(mu_);
    if (!exiting_) exit_code_ = code;
    exiting_ = true;
    stopping_ = true;
  }
  cv_.notify_one();
  room_.notify_all();
}

void HeadlessShell::exit_when_idle() {
  // No more calls come: what only waits for an end is let go now, so that the calls it holds
  // answer and the loop can end.
  closing().cancel();
  post([this] { exit_when_idle_ = true; });
}

void HeadlessShell::call(Json id, IncomingCall incoming) {
  post([this, id = std::move(id), incoming = std::move(incoming)]() mutable {
    ++pending_calls_;
    handle_call(std::move(incoming), answer_sink(std::move(id)));
  });
}

CallContext::Sink HeadlessShell::answer_sink(Json id) {
  std::weak_ptr<Shell> weak = weak_from_this();
  return [this, weak, id = std::move(id)](bool ok, Reply value) {
    auto self = weak.lock();
    if (!self) return;
    if (auto* written = std::get_if<WrittenJson>(&value); ok && written && written->pieces) {
      if (std::this_thread::get_id() != loop_thread_.load(std::memory_order_relaxed)) {
        answer_from_pieces(id, *written->pieces);
        return;
      }
      write_pieces_answer(id, std::move(written->pieces));
      return;
    }
    write_answer(answer_line(id, ok, std::move(value)));
  };
}

void HeadlessShell::set_part_output(PartOutput output) { part_output_ = std::move(output); }

void HeadlessShell::write_pieces_answer(Json id, std::shared_ptr<const WrittenJson::Pieces> pieces) {
  // Queued as any other line is; the pieces are made on the loop while the line goes out, under
  // the output's lock (nothing else comes between its parts).
  post([this, id = std::move(id), pieces = std::move(pieces)] {
    --pending_calls_;
    std::string head = "{\"id\":";
    append_reply_text(head, id);
    head += ",\"value\":";
    std::lock_guard out(out_mu_);
    bool begun = false;
    auto made = run_pieces(*pieces, [&](std::string_view piece) {
      if (!begun) {
        begun = true;
        part_output_.begin();
        part_output_.put(head);
      }
      if (unicode::is_valid_utf8(piece)) {
        part_output_.put(piece);
      } else {
        part_output_.put(unicode::to_valid_utf8(piece));
      }
    });
    unflushed_ = true;
    if (!begun) {
      // Nothing is out yet: the usual line.
      if (output_) output_(made.ok() ? answer_line(id, true, Json(nullptr)) : answer_line(id, false, made.error()));
      return;
    }
    std::string tail = made.ok() ? ",\"ok\":true" : ",\"ok\":false,\"error\":";
    if (!made.ok()) append_reply_text(tail, made.error());
    tail += '}';
    part_output_.put(tail);
    part_output_.end();
  });
}

void HeadlessShell::write_answer(std::string line) {
  if (std::this_thread::get_id() != loop_thread_.load(std::memory_order_relaxed)) {
    post([this, line = std::move(line)] {
      --pending_calls_;
      write_line(line);
    });
    return;
  }
  // Answers given on the loop one after another, with nothing but calls queued in between, go out
  // through one task: each would have been a task of its own right behind the one before, and the
  // calls between them write nothing themselves.
  if (!answer_groups_.empty() && others_queued_.load(std::memory_order_relaxed) == open_group_mark_) {
    answer_groups_.back().push_back(std::move(line));
    return;
  }
  answer_groups_.emplace_back().push_back(std::move(line));
  {
    std::lock_guard lock(mu_);
    open_group_mark_ = others_queued_.fetch_add(1, std::memory_order_relaxed) + 1;
    tasks_.push_back([this] {
      std::vector<std::string> lines = std::move(answer_groups_.front());
      answer_groups_.pop_front();
      for (const std::string& one : lines) {
        --pending_calls_;
        write_line(one);
      }
    });
  }
  cv_.notify_one();
}

void HeadlessShell::line_taken_up() {
  // A reader held back waits until half the lines are taken up, not for each one. The count goes
  // down without the lock; taking the lock before the wake-up means a reader that saw the count
  // above half is waiting already, or sees it at half.
  if (queued_lines_.fetch_sub(1, std::memory_order_relaxed) - 1 != kMaxQueuedLines / 2) return;
  { std::lock_guard lock(mu_); }
  // Every waiting reader: one woken late may find the count already below half, and no later
  // decrement would reach half again to wake another.
  room_.notify_all();
}

void HeadlessShell::take_up_lines(std::vector<CallLine>& lines) {
  for (CallLine& line : lines) {
    // Each line as if it were a task of its own: its failure is its own, an exit stops the rest.
    try {
      line_taken_up();
      if (line.call) {
        ++pending_calls_;
        handle_call(std::move(*line.call), answer_sink(line.id ? std::move(*line.id) : Json(nullptr)));
      } else {
        write_line(invalid_line_reply(line));
      }
    } catch (const std::exception& e) {
      QEL_ERROR("shell::headless", "a main-thread task failed: {}", e.what());
    }
    if (stopping_.load(std::memory_order_relaxed)) break;
  }
}

void HeadlessShell::call_line(std::string_view line) { call_lines({&line, 1}); }

void HeadlessShell::call_lines(std::span<const std::string_view> lines) {
  // Read before the lock; then queued as one task for as many consecutive lines as there is room for.
  std::vector<CallLine> read;
  read.reserve(lines.size());
  for (std::string_view text : lines) read.push_back(read_call_line(text));
  for (std::size_t next = 0; next < read.size();) {
    {
      std::unique_lock lock(mu_);
      if (queued_lines_.load(std::memory_order_relaxed) >= kMaxQueuedLines)
        room_.wait(lock, [&] { return queued_lines_.load(std::memory_order_relaxed) <= kMaxQueuedLines / 2 || exiting_; });
      auto room = static_cast<std::size_t>(std::max(1, kMaxQueuedLines - queued_lines_.load(std::memory_order_relaxed)));
      std::size_t count = std::min(room, read.size() - next);
      std::vector<CallLine> run;
      if (count == read.size()) {
        run = std::move(read);
      } else {
        run.assign(std::make_move_iterator(read.begin() + static_cast<std::ptrdiff_t>(next)),
                   std::make_move_iterator(read.begin() + static_cast<std::ptrdiff_t>(next + count)));
      }
      next += count;
      // A line that is no call writes its answer when taken up: answers given after this is
      // queued go out behind it.
      if (std::any_of(run.begin(), run.end(), [](const CallLine& line) { return !line.call; }))
        others_queued_.fetch_add(1, std::memory_order_relaxed);
      queued_lines_.fetch_add(static_cast<int>(count), std::memory_order_relaxed);
      tasks_.push_back([this, run = std::move(run)]() mutable { take_up_lines(run); });
    }
    cv_.notify_one();
  }
}

namespace {

// A string as reply_text renders it: for valid UTF-8 the JSON writer's escapes are the same.
void append_string(std::string& out, std::string_view s) {
  if (unicode::is_valid_utf8(s)) json::append_quoted(out, s);
  else out += reply_text(Json(std::string(s)));
}

}  // namespace

std::string HeadlessShell::event_line(const std::optional<std::string>& target, std::string_view name,
                                      const Reply& payload) {
  const std::string* written = nullptr;
  if (const auto* w = std::get_if<WrittenJson>(&payload)) written = &w->text;
  std::string rendered = written ? std::string() : reply_text(payload);
  const std::string& text = written ? *written : rendered;
  std::string line;
  line.reserve(text.size() + name.size() + (target ? target->size() : 0) + 40);
  line += "{\"event\":";
  append_string(line, name);
  line += ",\"payload\":";
  line += text;
  if (target) {
    line += ",\"window\":";
    append_string(line, *target);
  }
  line += "}";
  return line;
}

void HeadlessShell::deliver_event(const std::optional<std::string>& target, const std::string& name,
                                  const Reply& payload) {
  write_line(event_line(target, name, payload));
}

bool HeadlessShell::deliver_event_now(const std::optional<std::string>& target, std::string_view name,
                                      const Reply& payload) {
  if (!output_) return false;
  std::string line = event_line(target, name, payload);
  std::unique_lock lock(mu_);
  // A waiting loop has written every line asked of it so far; a line posted from now on waits for
  // the output lock, so it comes out after this one.
  // A streamed answer that has the output is not waited for here (with the loop's lock held).
  if (!loop_waiting_ || !tasks_.empty() || exiting_ || streaming()) return false;
  std::lock_guard out(out_mu_);
  lock.unlock();
  output_(line);
  // The loop is not running to flush it. The pieces of one read of a streamed reply are flushed
  // once, after the last of them.
  if (flush_ && !FlushBatch::defer(this, [this] {
        std::lock_guard out(out_mu_);
        flush_();
      })) {
    flush_();
  }
  return true;
}

void HeadlessShell::setup_failed(const std::string&) {
  {
    std::lock_guard lock(mu_);
    setup_failed_ = true;
  }
  cv_.notify_one();
}

int HeadlessShell::refuse_until_input_settles(std::deque<std::function<void()>>& batch) {
  const auto run_batch = [&] {
    for (auto& task : batch) {
      try {
        task();
      } catch (const std::exception& e) {
        QEL_ERROR("shell::headless", "a main-thread task failed: {}", e.what());
      }
    }
    batch.clear();
  };
  for (;;) {
    // Asked before the queue: what was handed on before this look is queued already.
    const bool settled = !input_settled_ || input_settled_();
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty() && batch.empty() && settled) break;
      for (auto& task : tasks_) batch.push_back(std::move(task));
      tasks_.clear();
    }
    // The reader is still handing on what it read.
    if (batch.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run_batch();
  }
  // A call that ran while the start-up went on and is still writing its own answer (a listing
  // streamed from the database) ends it before the program does; what it posts meanwhile runs.
  const auto deadline = std::chrono::steady_clock::now() + kEndingAnswersBound;
  const auto run_posted = [&] {
    {
      std::lock_guard lock(mu_);
      for (auto& task : tasks_) batch.push_back(std::move(task));
      tasks_.clear();
    }
    run_batch();
  };
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    answered = wait_for_answers(std::chrono::milliseconds(20));
    run_posted();  // the last of them may have posted its writing
  }
  exit(1);
  if (unflushed_ && flush_) flush_();
  return exit_code_;
}

int HeadlessShell::run() {
  loop_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  std::deque<std::function<void()>> batch;
  // The setup hook runs before the loop handles anything else. When it fails, the calls read until
  // then (and their answers) are taken up, each refused with the failure, and the program ends.
  // The same happens when start-up that the hook left running fails later (Shell::hold_calls).
  if (!run_setup()) return refuse_until_input_settles(batch);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (tasks_.empty() && !exiting_ && !setup_failed_) {
        if (unflushed_ && flush_) {
          unflushed_ = false;
          lock.unlock();
          {
            // A streamed answer that has the output flushes it at its end.
            std::unique_lock out(out_mu_, std::try_to_lock);
            if (!out.owns_lock() && !streaming()) out.lock();
            if (out.owns_lock()) flush_();
          }
          lock.lock();
        }
        loop_waiting_ = true;
        cv_.wait(lock, [&] { return exiting_ || setup_failed_ || !tasks_.empty(); });
        loop_waiting_ = false;
      }
      if (exiting_) break;
      if (setup_failed_) {
        lock.unlock();
        return refuse_until_input_settles(batch);
      }
      batch.swap(tasks_);
    }
    // In posting order; an exit stops the rest.
    while (!batch.empty()) {
      auto task = std::move(batch.front());
      batch.pop_front();
      try {
        task();
      } catch (const std::exception& e) {
        QEL_ERROR("shell::headless", "a main-thread task failed: {}", e.what());
      }
      if (stopping_.load(std::memory_order_relaxed)) break;
      // The rest of the batch is taken up by the refusing loop, in order.
      if (setup_failed_.load(std::memory_order_relaxed)) return refuse_until_input_settles(batch);
    }
    bool idle;
    {
      std::lock_guard lock(mu_);
      if (exiting_) break;
      idle = tasks_.empty() && batch.empty();
    }
    // Start-up still under way holds calls, and ends before the program does.
    if (exit_when_idle_ && pending_calls_ == 0 && idle && !holding_calls()) exit(0);
  }
  if (unflushed_ && flush_) flush_();
  return exit_code_;
}

Status HeadlessShell::create_window(const WindowSpec& window_spec) {
  std::lock_guard lock(mu_);
  if (std::find(windows_.begin(), windows_.end(), window_spec.label) != windows_.end()) {
    return Err("a window with label `" + window_spec.label + "` already exists");
  }
  windows_.push_back(window_spec.label);
  return Ok();
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mu_);
  return windows_;
}

Status HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (std::find(windows_.begin(), windows_.end(), label) == windows_.end()) return Err("window not found");
  ++focus_requests_;
  return Ok();
}

Status HeadlessShell::show_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (std::find(windows_.begin(), windows_.end(), label) == windows_.end()) return Err("window not found");
  return Ok();
}

void HeadlessShell::show_dialog(const std::string&, DialogRequest request, std::function<void(Json)> done) {
  // Nobody to ask: a file dialog takes the next scripted answer, every other dialog is cancelled.
  Json answer = request.kind == DialogRequest::Kind::Message ? Json(false) : Json(nullptr);
  {
    std::lock_guard lock(mu_);
    if (request.kind != DialogRequest::Kind::Message && !dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
    dialog_requests_.push_back(std::move(request));
  }
  done(std::move(answer));
}

void HeadlessShell::script_dialog_answers(std::vector<Json> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) dialog_answers_.push_back(std::move(a));
}

std::vector<DialogRequest> HeadlessShell::dialog_requests() const {
  std::lock_guard lock(mu_);
  return dialog_requests_;
}

Status HeadlessShell::open_with_system(const std::string& uri) {
  QEL_INFO("shell::headless", "open {}", uri);
  std::lock_guard lock(mu_);
  opened_.push_back(uri);
  return Ok();
}

std::vector<std::string> HeadlessShell::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

int HeadlessShell::focus_requests() const {
  std::lock_guard lock(mu_);
  return focus_requests_;
}

}  // namespace qel::shell
