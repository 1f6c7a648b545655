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

// A folder of this process's own, set as XDG_CONFIG_HOME and removed when the fuzzer exits. It
// lies in memory where the system offers that: a save's fsync on a disk costs more than all the
// rest of an input's run.
inline const std::filesystem::path& private_config_home() {
  static const std::filesystem::path dir = [] {
    std::error_code ignored;
    const std::filesystem::path shm = "/dev/shm";
    const auto base =
        std::filesystem::is_directory(shm, ignored) ? shm : std::filesystem::temp_directory_path();
    auto made = base / ("talviq-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    ::setenv("XDG_CONFIG_HOME", made.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(private_config_home(), ignored);
    });
    return made;
  }();
  return dir;
}

// Each input starts from no saved settings, so that what one input saved cannot change how the
// next one runs, and a finding replays from its input alone.
inline void forget_saved_settings() {
  std::error_code ignored;
  std::filesystem::remove_all(private_config_home(), ignored);
  std::filesystem::create_directories(private_config_home(), ignored);
}

}  // namespace talviq::fuzz
