#include "core/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>

#include "core/log_ring.hpp"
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

// Characters that a terminal or an editor would act on rather than show: the C0 and C1
// controls, and the bidirectional overrides and isolates that reorder what follows them.
bool acts_on_terminal(std::uint32_t code_point) {
  return code_point < 0x20 || code_point == 0x7F || (code_point >= 0x80 && code_point <= 0x9F) ||
         (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_hex(spdlog::memory_buf_t& dest, char kind, std::uint32_t value, int digits) {
  char text[8] = {'\\', kind};
  for (int k = 0; k < digits; ++k)
    text[2 + k] = kHexLower[(value >> (4 * (digits - 1 - k))) & 0xF];
  dest.append(text, text + 2 + digits);
}

// The message made inert: texts from outside (a device's name, an id, a cloud error) end up in
// log lines, and a line break in one must not forge a line, nor a control sequence drive the
// terminal that shows it. Controls are escaped (\n, \x01, \u009b, \u202e), and so is each
// byte that is not UTF-8 (\xff), so that the log is always valid UTF-8.
void append_escaped(spdlog::string_view_t text, spdlog::memory_buf_t& dest) {
  const std::string_view view(text.data(), text.size());
  for (std::size_t i = 0; i < view.size();) {
    const auto byte = static_cast<unsigned char>(view[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      dest.push_back(view[i++]);
      continue;
    }
    const Utf8Char c = decode_utf8(view, i);
    if (!c.valid) {
      append_hex(dest, 'x', byte, 2);
    } else if (!acts_on_terminal(c.code_point)) {
      dest.append(view.data() + i, view.data() + i + c.length);
    } else if (const char* named = c.code_point == '\n'   ? "\\n"
                                   : c.code_point == '\r' ? "\\r"
                                   : c.code_point == '\t' ? "\\t"
                                                          : nullptr) {
      dest.append(named, named + 2);
    } else if (c.code_point < 0x80) {
      append_hex(dest, 'x', c.code_point, 2);
    } else {
      append_hex(dest, 'u', c.code_point, 4);
    }
    i += c.length;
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

// A run of identical warnings (a client repeating a bad request a thousand times) is written
// once; how many more came is told before the next other record, or when the same warning
// comes again after a minute.
class RepeatFilter final : public spdlog::sinks::sink {
 public:
  explicit RepeatFilter(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const bool warning = msg.level >= spdlog::level::warn && t_trace.empty();
    if (warning && msg.level == level_ && payload == last_ && msg.time - since_ < kWindow) {
      ++repeats_;
      return;
    }
    tell_repeats(msg);
    inner_->log(msg);
    if (warning) {
      last_.assign(payload);
      level_ = msg.level;
      since_ = msg.time;
    } else {
      last_.clear();
      level_ = spdlog::level::off;
    }
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    inner_->flush();
  }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  static constexpr std::chrono::minutes kWindow{1};

  void tell_repeats(const spdlog::details::log_msg& next) {
    if (repeats_ == 0) return;
    const std::string text =
        "⚠️ the warning before was repeated " + std::to_string(repeats_) + " more times";
    repeats_ = 0;
    inner_->log(spdlog::details::log_msg(next.time, {}, next.logger_name, level_, text));
  }

  std::shared_ptr<spdlog::sinks::sink> inner_;
  std::mutex mutex_;
  std::string last_;
  spdlog::level::level_enum level_ = spdlog::level::off;
  spdlog::log_clock::time_point since_;
  std::size_t repeats_ = 0;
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
  // Every line also goes to the ring that the browser console reads, whatever the sink.
  auto both = std::make_shared<spdlog::sinks::dist_sink_mt>(
      std::vector<std::shared_ptr<spdlog::sinks::sink>>{std::move(sink), process_log_ring()});
  both->set_formatter(make_formatter());
  auto logger =
      std::make_shared<spdlog::logger>("talviq", std::make_shared<RepeatFilter>(std::move(both)));
  logger->set_level(spdlog::level::info);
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
