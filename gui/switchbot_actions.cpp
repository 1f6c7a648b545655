#include "gui/switchbot_actions.hpp"

namespace talviq {

namespace {

boost::asio::awaitable<void> restart_poller(SwitchBotPoller& poller, bool enabled) {
  co_await poller.stop();
  if (enabled) co_await poller.start();
}

}  // namespace

bool HostSwitchBotActions::has_hub() const {
  return controller_.manager() != nullptr;
}

bool HostSwitchBotActions::list_devices(const std::string& token, const std::string& secret,
                                        DevicesDone done) {
  const auto completion = controller_.submit(
      [token, secret](BleManager& hub) { return hub.switchbot.api().list_devices(token, secret); });
  if (!completion) return false;
  completion->then(std::move(done));
  return true;
}

bool HostSwitchBotActions::apply(const std::string& token, const std::string& secret,
                                 const std::string& device_id, bool enabled) {
  const auto hub = controller_.manager();
  if (!hub) return false;
  // The poller's lock makes this safe beside a running poll; it is done before the stop and
  // the start below run, so they act on the new settings. No interval: the default holds
  // until the next daemon start reads the file's again.
  hub->switchbot.configure(token, secret, device_id, enabled);
  return controller_.submit(
             [enabled](BleManager& h) { return restart_poller(h.switchbot, enabled); }) != nullptr;
}

}  // namespace talviq
