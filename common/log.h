// Process-wide structured logging. One subscriber, installed once at start, writes one
// human-readable line per event to standard output: time stamp, level, target, message, fields.
// Targets are module paths such as "model_engine::rig_tools::web_search".
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qel::log {

// Ordered from least to most detailed; a filter lets an event pass when event <= filter level.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// Off (0) or one of the levels.
using LevelFilter = int;
inline constexpr LevelFilter kOff = 0;

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Field {
  std::string key;
  std::string value;
  template <class V>
  Field(std::string k, const V& v) : key(std::move(k)), value(fmt::format("{}", v)) {}
};

struct Directive {
  std::optional<std::string> target;  // none: applies to every target
  LevelFilter level = kOff;
};

class Filter {
 public:
  // What parse left out: each directive that is neither a level nor a target with one (trimmed,
  // in order; empty ones are not named), and whether it took any.
  struct LeftOut {
    std::vector<std::string> directives;
    bool any_taken = false;
  };
  // Parses comma-separated directives ("info", "model_engine=debug", "a::b=warn,error").
  // Invalid directives are left out (and named in `left_out` when given); when nothing valid
  // remains, only ERROR passes.
  static Filter parse(std::string_view directives, LeftOut* left_out = nullptr);
  static Filter errors_only();

  bool enabled(Level level, std::string_view target) const;
  LevelFilter max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }
  // Directives that ask for TRACE, which this program never produces.
  std::vector<const Directive*> trace_directives() const;

 private:
  std::vector<Directive> directives_;  // most specific (longest target) first; bare level last
};

struct Config {
  bool ansi = true;
  Filter filter = Filter::errors_only();
};

// Colours unless NO_COLOR holds a non-empty valid UTF-8 value (a terminal or not); QEL_LOG is the filter.
Config config_from_env();

// Installs the subscriber as the process-wide default and forwards spdlog's default logger into it.
// Fails when a subscriber is installed already. Prints a warning on standard error for directives
// that ask for TRACE.
Status install(const Config& config);
bool installed();

// One formatted line, without the trailing newline.
std::string format_line(bool ansi, std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields);

bool enabled(Level level, std::string_view target);
// Between these two, the lines this thread logs are kept, then written by the release: a thread
// that writes one long line of its own to standard output in parts keeps its log lines out of it.
void hold_this_threads_lines();
void release_this_threads_lines();
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields = {});

inline void error(std::string_view target, std::string_view msg, const std::vector<Field>& f = {}) { event(Level::Error, target, msg, f); }
inline void warn(std::string_view target, std::string_view msg, const std::vector<Field>& f = {}) { event(Level::Warn, target, msg, f); }
inline void info(std::string_view target, std::string_view msg, const std::vector<Field>& f = {}) { event(Level::Info, target, msg, f); }
inline void debug(std::string_view target, std::string_view msg, const std::vector<Field>& f = {}) { event(Level::Debug, target, msg, f); }

}  // namespace qel::log

// Formats the message only when the event would be written: QEL_INFO("db", "opened {}", path);
#define QEL_LOG_AT(level, target, ...)                                                        \
  do {                                                                                        \
    if (::qel::log::enabled(level, target)) ::qel::log::event(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define QEL_ERROR(target, ...) QEL_LOG_AT(::qel::log::Level::Error, target, __VA_ARGS__)
#define QEL_WARN(target, ...) QEL_LOG_AT(::qel::log::Level::Warn, target, __VA_ARGS__)
#define QEL_INFO(target, ...) QEL_LOG_AT(::qel::log::Level::Info, target, __VA_ARGS__)
#define QEL_DEBUG(target, ...) QEL_LOG_AT(::qel::log::Level::Debug, target, __VA_ARGS__)
