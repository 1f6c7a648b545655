// A device's advertised name and the bytes it notifies. Input: one byte giving the name's
// length (255: the device advertises no name), the name, then notifications, each one length
// byte and its bytes. The hub scans, links the device if its name says it is one of ours,
// lists it as a pairing candidate, and turns every notification into its events.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "daemon/ble/device_protocol.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/hub_session.hpp"

using namespace talviq;

namespace {

constexpr const char* kAddress = "AA:00:00:00:00:0F";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  fuzz::private_config_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (input.empty()) return 0;
  std::optional<std::string> name;
  const std::size_t name_size = std::min<std::size_t>(input[0], input.size() - 1);
  if (input[0] != 0xFF) name.emplace(reinterpret_cast<const char*>(input.data() + 1), name_size);
  input = input.subspan(1 + (name ? name_size : 0));

  (void)extract_number(name);
  if (name) (void)has_device_prefix(*name);

  fuzz::HubSession session;
  SimDeviceScript script;
  script.address = kAddress;
  script.name = name;
  session.central->add_device(std::move(script));
  std::size_t events = 0;
  session.hub.local_listeners.push_back(
      [&events](const Json& event) { events += to_wire(event, TextMode::as_is).size() > 0; });

  session.serve({R"({"cmd": "scan_pair", "duration": 0.001})"});
  bool started = false;
  boost::asio::co_spawn(session.context, session.hub.start_active(),
                        [&started](std::exception_ptr) { started = true; });
  // A name that is not one of ours is never linked: a few scan rounds are its answer.
  session.run_until([&] {
    return started &&
           (session.central->is_connected(kAddress) || session.central->scans_started() >= 4);
  });

  while (!input.empty()) {
    const std::size_t n = std::min<std::size_t>(input[0], input.size() - 1);
    const auto bytes = input.subspan(1, n);
    (void)decode_notification(bytes);
    session.central->notify(kAddress, Bytes(bytes.begin(), bytes.end()));
    input = input.subspan(1 + n);
  }
  session.run_until([&] { return !session.context.poll(); });
  return 0;
}
