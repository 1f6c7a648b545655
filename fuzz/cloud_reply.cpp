// A SwitchBot Cloud API reply body, read as the client reads it, then used as both replies the
// bridge asks for: the device list (to a client's discover) and a sensor's status (to the
// poller, whose record a client and the motion endpoint then read).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "daemon/bridge/motion_http.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/hub_session.hpp"
#include "switchbot/https_exchange.hpp"
#include "switchbot/switchbot_client.hpp"

using namespace talviq;

namespace {

// The answer the client would have given: the decoded value, or the failure it raises.
template <typename Decode>
void script(test::ScriptedSwitchBot& cloud, Decode decode) {
  try {
    cloud.answer(decode());
  } catch (const SwitchBotError& e) {
    cloud.fail(e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  fuzz::private_config_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  fuzz::HubSession session;
  auto& cloud = *session.cloud;
  script(cloud, [&] { return device_list(reply_json(200, "OK", body)); });
  script(cloud, [&] { return reply_body(reply_json(200, "OK", body)); });

  session.serve({R"({"cmd": "switchbot_discover", "token": "t", "secret": "s"})"});

  auto& poller = session.hub.switchbot;
  poller.configure("t", "s", "D1", true);
  boost::asio::co_spawn(session.context, poller.start(), [](std::exception_ptr e, bool) {
    if (e) std::rethrow_exception(e);
  });
  session.run_until([&] { return cloud.status_calls > 0 && !session.context.poll(); });
  session.serve({R"({"cmd": "switchbot_status"})"});
  (void)motion_response("GET", "/motion", poller.motion_source().get());
  return 0;
}
