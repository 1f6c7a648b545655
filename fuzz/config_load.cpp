// The configuration file as people edit it: whatever it holds, load gives a record that merges
// the defaults, writes back as text that reads as the same record, and configures the poller.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/wire_json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "switchbot/switchbot_poller.hpp"
#include "tests/support/scripted_switchbot.hpp"
#include "user_config/user_config.hpp"

using namespace talviq;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  fuzz::private_config_home();
  std::filesystem::create_directories(user_config::config_dir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(user_config::config_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const Json record = user_config::load();
  if (!record.is_object()) {
    std::fprintf(stderr, "load gave no object: %s\n", to_wire(record, TextMode::as_is).c_str());
    std::abort();
  }
  // What a save would write must read back as the record itself, or a save loses settings.
  const std::string text = to_config_text(record);
  const auto back = try_parse_json(text);
  if (!back || *back != record) {
    std::fprintf(stderr, "config text does not read back as the record:\n%s\n", text.c_str());
    std::abort();
  }

  boost::asio::io_context context;
  SwitchBotPoller poller(context.get_executor(), std::make_shared<test::ScriptedSwitchBot>());
  try {
    configure_from_config(poller, record);
  } catch (const std::runtime_error&) {
    // A section of the wrong type is refused with a message that names it: as designed.
    return 0;
  }
  const PollerSettings settings = poller.settings();
  if (!(settings.poll_interval >= 1.0)) {
    std::fprintf(stderr, "poll interval %g below the floor\n", settings.poll_interval);
    std::abort();
  }
  (void)to_wire(poller.snapshot().to_json(), TextMode::as_is);
  return 0;
}
