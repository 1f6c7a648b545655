// The process-wide logger: "2026-12-16 09:34:39 [INFO] message".
#pragma once

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace talviq {

// Sets the process-wide logger to INFO, writing to standard error. Does nothing once a
// logger has been set up (by an earlier call or by install_log_sink).
void setup_logging();

// Replaces every handler of the process-wide logger with the given sink, formatted the same
// way. The control panel routes the log into its own view with it.
void install_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// One record whose message is followed by the lines of a trace, each on a line of its own and
// indented by two blanks: a failure together with where it happened. The lines are escaped
// like any message, so only the record's own line breaks separate them.
void log_with_trace(spdlog::level::level_enum level, std::string_view message,
                    std::span<const std::string> trace);

}  // namespace talviq
