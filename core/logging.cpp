/*
 * Routes the log through one default spdlog logger whose pattern uses two flags of its own, for
 * the level and for the message. A trace travels beside its record in a thread-local that the
 * message flag reads, which works only while the logger is synchronous. Installing a sink replaces
 * the whole logger, and a later setup_logging() then leaves it in place.
 */
#include "core/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <string_view>

#include "core/text_util.hpp"

namespace talviq {
namespace {

std::atomic<bool> g_configured{false};

// The trace of the record being logged on this thread: sinks format on the logging thread.
thread_local std::span<const std::string> t_trace;

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

// Debian's spdlog ignores SPDLOG_LEVEL_NAMES, so the upper-case names come from a flag of ours.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a formatter by cloning its flags; this one has no state, so a new object will
  // do.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// The message with its control characters escaped: texts from outside (a device's name, an
// id, a cloud error) end up in log lines, and a line break in one must not forge a line.
void append_escaped(spdlog::string_view_t text, spdlog::memory_buf_t& dest) {
  for (const char c : text) {
    // Where char is signed, the bytes of UTF-8 text would be negative, fall below 0x20 and be
    // escaped; as unsigned they pass unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      dest.push_back(c);
      continue;
    }
    const char* named = u == '\n' ? "\\n" : u == '\r' ? "\\r" : u == '\t' ? "\\t" : nullptr;
    if (named) {
      dest.append(named, named + 2);
    } else {
      // Two hex digits, high half first: 0x1B is written as \x1b.
      const char hex[4] = {'\\', 'x', kHexLower[u >> 4], kHexLower[u & 0xF]};
      dest.append(hex, hex + 4);
    }
  }
}

class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    append_escaped(msg.payload, dest);
    for (const std::string& line : t_trace) {
      // This break is written unescaped, and only here, so each trace line starts on an indented
      // line of its own.
      constexpr std::string_view kBreak = "\n  ";
      dest.append(kBreak.data(), kBreak.data() + kBreak.size());
      append_escaped(line, dest);
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flags must be added before set_pattern(), which compiles the pattern with the flags known
  // by then.
  formatter->add_flag<LevelNameFlag>('*').add_flag<EscapedMessageFlag>('~').set_pattern(
      "%Y-%m-%d %H:%M:%S [%*] %~");
  return formatter;
}

void use_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  auto logger = std::make_shared<spdlog::logger>("talviq", std::move(sink));
  logger->set_level(spdlog::level::info);
  // Every record that passes the level is flushed at once, so a crash does not lose the last
  // lines.
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
  g_configured = true;
}

}  // namespace

void setup_logging() {
  // Test and set in one step: of two threads calling at once, only one installs the stderr sink.
  if (g_configured.exchange(true)) return;
  use_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

void install_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  use_sink(std::move(sink));
}

void log_with_trace(spdlog::level::level_enum level, std::string_view message,
                    std::span<const std::string> trace) {
  // The destructor clears the trace even if logging throws; otherwise the thread's next record
  // would print it again. Only a view is kept, so the caller's strings must live until this
  // returns.
  struct Attached {
    explicit Attached(std::span<const std::string> trace) { t_trace = trace; }
    ~Attached() { t_trace = {}; }
  } attached(trace);
  // Passed as an argument, not as the format, so braces in the message are printed as they are.
  spdlog::log(level, "{}", message);
}

}  // namespace talviq
