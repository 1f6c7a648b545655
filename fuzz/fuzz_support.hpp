// What the fuzz targets share: a quiet logger that still formats every line, and a private
// configuration folder so that a command which saves settings never touches the user's.
#pragma once

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace talviq::fuzz {

// Every level stays on: the lines are formatted (and so fuzzed) but go nowhere.
inline void quiet_logging() {
  auto logger =
      std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

// A folder of this process's own under the system's temporary folder, set as XDG_CONFIG_HOME
// and removed when the fuzzer exits.
inline std::filesystem::path private_config_home() {
  static const auto dir =
      std::filesystem::temp_directory_path() / ("talviq-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  return dir;
}

}  // namespace talviq::fuzz
