// Captures the process-wide log for one test; the logger lets go of the text when it ends, so
// a later test in the same process never writes into a stream that is gone.
#pragma once

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>

#include "core/logging.hpp"

namespace talviq::test {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug) {
    install_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
    spdlog::set_level(level);
  }
  ~LogCapture() { install_log_sink(std::make_shared<spdlog::sinks::null_sink_mt>()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string str() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
};

}  // namespace talviq::test
