/*
 * Turns log events into single text lines and writes them to standard output, as far as a filter
 * lets them pass. config_from_env gathers the settings, install publishes the one subscriber
 * through an atomic pointer, and from then on event filters, stamps, formats and writes, or keeps
 * the line while its thread is holding. Before install, events are dropped. Readers take no lock,
 * because the subscriber is not changed after publication and never freed. What reaches spdlog's
 * default logger enters through a sink that calls event; finished lines leave through a separate
 * logger.
 */
#include "common/log.h"

#include "common/environment.h"
#include "common/unicode.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace qel::log {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes a name in any letter case or its digit, so WARN and 2 both give 2. Surrounding blanks are
// not accepted here; parse_directive trims first.
std::optional<LevelFilter> parse_level(std::string_view text) {
  const std::string l = lower(text);
  if (l == "off" || l == "0") return kOff;
  if (l == "error" || l == "1") return static_cast<LevelFilter>(Level::Error);
  if (l == "warn" || l == "2") return static_cast<LevelFilter>(Level::Warn);
  if (l == "info" || l == "3") return static_cast<LevelFilter>(Level::Info);
  if (l == "debug" || l == "4") return static_cast<LevelFilter>(Level::Debug);
  if (l == "trace" || l == "5") return static_cast<LevelFilter>(Level::Trace);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// For model_engine=debug the first equals sign is at 12, which gives the target model_engine and
// level 4. With a=b=c the level text is b=c and the whole directive is refused, as are =debug and
// db= with one side empty.
std::optional<Directive> parse_directive(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // The level is tried before the target, so info or 3 alone is a level for all targets and
    // cannot name a target.
    if (auto level = parse_level(text)) return Directive{std::nullopt, *level};
    // A bare target enables every level the program produces for it.
    if (valid_target(text)) return Directive{std::string(text), static_cast<LevelFilter>(Level::Trace)};
    return std::nullopt;
  }
  const auto target = trim(text.substr(0, eq));
  const auto level_text = trim(text.substr(eq + 1));
  if (!valid_target(target)) return std::nullopt;
  auto level = parse_level(level_text);
  if (!level) return std::nullopt;
  return Directive{std::string(target), *level};
}

struct Subscriber {
  Config config;
  std::shared_ptr<spdlog::logger> out;
  // The most detailed level any directive lets through: a level above it passes none, whatever
  // the target, without a look at the directives.
  LevelFilter max_level = kOff;
};

// Null until install. Its store and the acquire loads below pair up, so a thread that sees the
// pointer also sees the finished Subscriber.
std::atomic<Subscriber*> g_subscriber{nullptr};
std::mutex g_install_mutex;

std::string now_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

// Lines that other libraries write through spdlog's default logger land in the subscriber,
// under the logger's name as target.
class ForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Runs with the base_sink mutex held, so event must not log back through the default logger; it
  // writes through the subscriber's own logger instead.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = Level::Info;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::Trace; break;
      case spdlog::level::debug: level = Level::Debug; break;
      case spdlog::level::info: level = Level::Info; break;
      case spdlog::level::warn: level = Level::Warn; break;
      case spdlog::level::err:
      case spdlog::level::critical: level = Level::Error; break;
      default: return;
    }
    const std::string target = msg.logger_name.size() ? std::string(msg.logger_name.data(), msg.logger_name.size()) : "spdlog";
    if (enabled(level, target)) event(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

spdlog::level::level_enum spdlog_level(LevelFilter max) {
  switch (max) {
    case 0: return spdlog::level::off;
    case 1: return spdlog::level::err;
    case 2: return spdlog::level::warn;
    case 3: return spdlog::level::info;
    case 4: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

Filter Filter::errors_only() {
  Filter f;
  f.directives_.push_back(Directive{std::nullopt, static_cast<LevelFilter>(Level::Error)});
  return f;
}

Filter Filter::parse(std::string_view directives, LeftOut* left_out) {
  Filter f;
  size_t start = 0;
  // The bound includes size(): after a trailing comma start equals the length, substr gives an
  // empty part, and the loop ends at the missing comma. Empty parts are skipped without being
  // reported.
  while (start <= directives.size()) {
    const auto comma = directives.find(',', start);
    const auto part = trim(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (auto d = parse_directive(part)) {
      f.directives_.push_back(std::move(*d));
    } else if (left_out && !part.empty()) {
      left_out->directives.emplace_back(part);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Set before the fallback below, so the caller can tell a filter that was taken from the
  // errors-only substitute.
  if (left_out) left_out->any_taken = !f.directives_.empty();
  if (f.directives_.empty()) return errors_only();
  // Most specific first: targeted directives by descending target length, then the bare level.
  // Among equals the later directive wins, as a user who appends one expects.
  std::reverse(f.directives_.begin(), f.directives_.end());
  // A bare level weighs 0, a target its length plus one. For a=info,warn,a=debug the reversal
  // gives a=debug, warn, a=info, and the sort a=debug, a=info, warn. It has to be stable, or the
  // reversed order of equals would be lost.
  std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
    const size_t la = a.target ? a.target->size() + 1 : 0;
    const size_t lb = b.target ? b.target->size() + 1 : 0;
    return la > lb;
  });
  return f;
}

// The first directive whose target is a prefix of the event's decides, even when it refuses. With
// db=warn,debug an Info event of db::pool is tested as 3 <= 2 and refused; the bare debug is not
// consulted. The order made by parse makes this first match the most specific one.
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (!d.target || target.substr(0, d.target->size()) == *d.target) {
      return static_cast<LevelFilter>(level) <= d.level;
    }
  }
  return false;
}

LevelFilter Filter::max_level() const {
  LevelFilter m = kOff;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

std::vector<const Directive*> Filter::trace_directives() const {
  std::vector<const Directive*> out;
  for (const auto& d : directives_)
    if (d.level >= static_cast<LevelFilter>(Level::Trace)) out.push_back(&d);
  return out;
}

namespace {
std::string escaped_controls(std::string_view text);
}  // namespace

Config config_from_env() {
  Config c;
  // Colour codes unless NO_COLOR holds a non-empty value, wherever the lines go (a terminal, a
  // pipe, a file); a value that is not valid UTF-8 counts as absent.
  // Both are read before there is a log: a value they do not take is named on standard error
  // (common/environment.h has the rule).
  const std::optional<std::string> no_color = env::text_from_env("NO_COLOR");
  c.ansi = !(no_color && unicode::is_valid_utf8(*no_color));
  if (no_color && c.ansi) {
    std::fputs("warning: NO_COLOR holds bytes that are not UTF-8; it counts as unset: lines keep their colours\n",
               stderr);
  }
  const std::optional<std::string> directives = env::text_from_env("QEL_LOG");
  if (!directives) return c;
  Filter::LeftOut left_out;
  c.filter = Filter::parse(*directives, &left_out);
  // The directives left out are named on standard error, so a mistyped filter is not taken without
  // a word.
  if (!left_out.directives.empty()) {
    std::string msg = "warning: QEL_LOG directives left out (neither a level nor a target with one):";
    for (size_t i = 0; i < left_out.directives.size(); ++i) {
      // The text comes from the environment, so control characters in it are escaped before it
      // reaches the terminal.
      msg += (i ? ", `" : " `") + escaped_controls(left_out.directives[i]) + "`";
    }
    if (!left_out.any_taken) msg += "; only errors are logged, as when QEL_LOG is unset";
    msg += "\n";
    std::fputs(msg.c_str(), stderr);
  }
  return c;
}

namespace {

// Texts from outside reach log lines (addresses, names, peers' answers): a line break in one would
// forge a line of its own, an escape sequence would drive the terminal. Every control character
// (C0, DEL, and C1 as UTF-8) is written as an escape: \n, \r, \t, else \x.. or \u{..}.
bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are two bytes in UTF-8, 0xc2 and then 0x80 to 0x9f. The lead byte alone is
    // not enough: 0xc2 0xa9 is a printable character.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

std::string escaped_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // After the lead byte 0xc2 the second byte equals the code point, so it is printed directly;
      // the extra step of i passes over it.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string format_line(bool ansi, std::string_view timestamp, Level level, std::string_view raw_target,
                        std::string_view raw_message, const std::vector<Field>& raw_fields) {
  // Copies only for the texts that hold a control character.
  std::string target_copy, message_copy;
  std::string_view target = raw_target, message = raw_message;
  // The views point into target_copy and message_copy, which therefore have to live until the line
  // is built.
  if (has_control(target)) target = target_copy = escaped_controls(target);
  if (has_control(message)) message = message_copy = escaped_controls(message);
  std::vector<Field> copied;
  const std::vector<Field>* chosen = &raw_fields;
  if (std::any_of(raw_fields.begin(), raw_fields.end(),
                  [](const Field& f) { return has_control(f.key) || has_control(f.value); })) {
    copied = raw_fields;
    for (auto& f : copied) {
      if (has_control(f.key)) f.key = escaped_controls(f.key);
      if (has_control(f.value)) f.value = escaped_controls(f.value);
    }
    chosen = &copied;
  }
  const std::vector<Field>& fields = *chosen;
  std::string line;
  line.reserve(64 + message.size());
  const std::string_view name = level_name(level);
  if (ansi) {
    const char* colour = "";
    switch (level) {
      case Level::Error: colour = "\x1b[31m"; break;
      case Level::Warn: colour = "\x1b[33m"; break;
      case Level::Info: colour = "\x1b[32m"; break;
      case Level::Debug: colour = "\x1b[34m"; break;
      case Level::Trace: colour = "\x1b[35m"; break;
    }
    fmt::format_to(std::back_inserter(line), "\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", timestamp, colour,
                   name, target, message);
    for (const auto& f : fields) fmt::format_to(std::back_inserter(line), " \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.key, f.value);
  } else {
    // A Warn event of db with the message slow and a field ms of 12 gives " WARN db: slow ms=12"
    // after the time stamp.
    fmt::format_to(std::back_inserter(line), "{} {:>5} {}: {}", timestamp, name, target, message);
    for (const auto& f : fields) fmt::format_to(std::back_inserter(line), " {}={}", f.key, f.value);
  }
  return line;
}

Status install(const Config& config) {
  std::lock_guard lock(g_install_mutex);
  if (g_subscriber.load()) return Err("a global default logging subscriber has already been set");
  // Readers use the raw pointer without a lock or a count, so this object is never deleted.
  auto* sub = new Subscriber{config, nullptr, config.filter.max_level()};
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sub->out = std::make_shared<spdlog::logger>("qel", sink);
  sub->out->set_pattern("%v");
  // event writes every line with info, whatever its own level, so this logger has to let info
  // pass; the filtering is already done by then.
  sub->out->set_level(spdlog::level::trace);
  sub->out->flush_on(spdlog::level::trace);

  // A bare target such as db also lands here, because parse_directive gives it the Trace level.
  const auto traces = config.filter.trace_directives();
  if (!traces.empty()) {
    std::string msg = "warning: some log filter directives would enable TRACE events, which this program never produces\n";
    for (const auto* d : traces) {
      if (d->target)
        msg += fmt::format(" | `{}=trace` would enable the TRACE level for the `{}` target\n", *d->target, *d->target);
      else
        msg += " | `trace` would enable the TRACE level for all targets\n";
    }
    msg += " = note: the most detailed level this program writes is `debug`\n";
    std::fputs(msg.c_str(), stderr);
  }
  // Stored only when complete, and before the forwarding logger goes in, because its sink looks
  // the subscriber up through enabled.
  g_subscriber.store(sub);  // lives for the rest of the process

  auto forward = std::make_shared<spdlog::logger>("spdlog", std::make_shared<ForwardSink>());
  forward->set_level(spdlog_level(sub->max_level));
  spdlog::set_default_logger(forward);
  // Reaches every logger in spdlog's registry. The subscriber's own logger is not registered: with
  // a filter of error this call would otherwise set it to err, and its info calls would write
  // nothing.
  spdlog::set_level(spdlog_level(sub->max_level));
  return Ok();
}

bool installed() { return g_subscriber.load() != nullptr; }

// The comparison with max_level is the cheap way out: with a filter of info a Debug event fails at
// 4 <= 3 before any target is compared. False until install has run.
bool enabled(Level level, std::string_view target) {
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  return sub && static_cast<LevelFilter>(level) <= sub->max_level && sub->config.filter.enabled(level, target);
}

namespace {

struct HeldLines {
  bool holding = false;
  std::vector<std::string> lines;
};
// One per thread, so holding needs no lock and leaves other threads' lines alone.
thread_local HeldLines t_held;

}  // namespace

void hold_this_threads_lines() { t_held.holding = true; }

void release_this_threads_lines() {
  t_held.holding = false;
  std::vector<std::string> lines = std::move(t_held.lines);
  t_held.lines.clear();
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  // event keeps a line only once a subscriber exists, and none is removed, so no line is lost
  // here.
  if (!sub) return;
  for (const auto& line : lines) sub->out->info(line);
}

// Checks the filter itself because error, warn, info and debug call it without asking enabled. The
// line is formatted before the hold is looked at, so a kept line carries the time of its event and
// not of the release.
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (!sub || !sub->config.filter.enabled(level, target)) return;
  std::string line = format_line(sub->config.ansi, now_timestamp(), level, target, message, fields);
  if (t_held.holding) {
    t_held.lines.push_back(std::move(line));
    return;
  }
  // Passed as a plain string, not as a format, so braces in a message are printed as they are.
  sub->out->info(line);
}

}  // namespace qel::log
