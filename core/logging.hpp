// The process-wide logger: "2026-12-16 09:34:39 [INFO] message".
#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>

namespace talviq {

// Sets the process-wide logger to INFO, writing to standard error. Does nothing once a
// logger has been set up (by an earlier call or by install_log_sink).
void setup_logging();

// Replaces every handler of the process-wide logger with the given sink, formatted the same
// way. The control panel routes the log into its own view with it.
void install_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace talviq
