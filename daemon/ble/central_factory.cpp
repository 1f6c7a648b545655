/*
 * Picks the Bluetooth LE central from the environment: the simulator for "sim", BlueZ when the
 * variable is unset, empty or "bluez", and an exception for other names. The simulator is handed
 * its device names ready-made; BlueZ gets options read from the environment first and the user
 * configuration second.
 */
#include "daemon/ble/central_factory.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/text_util.hpp"
#include "daemon/ble/bluez_central.hpp"
#include "daemon/ble/device_protocol.hpp"
#include "daemon/ble/simulated_central.hpp"
#include "user_config/user_config.hpp"

namespace talviq {

namespace {

// TALVIQ_SIM_DEVICES: a count (default 3: "$vyra-1" …) or a comma-separated list of names.
std::vector<std::string> sim_device_names() {
  const char* text = std::getenv("TALVIQ_SIM_DEVICES");
  const std::string value = text && *text ? text : "3";
  int count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  // Only a number that fills the whole value is a count: "12" gives twelve devices, but "3a" stops
  // at the "a" and becomes a name.
  if (error == std::errc() && end == value.data() + value.size()) {
    if (count < 0 || count > 100) {
      throw std::runtime_error("TALVIQ_SIM_DEVICES must be from 0 to 100, not " + value);
    }
    std::vector<std::string> names;
    for (int n = 1; n <= count; ++n)
      names.push_back(std::string(DEVICE_NAME_PREFIX) + std::to_string(n));
    return names;
  }
  return split_commas(value);
}

}  // namespace

std::shared_ptr<BleCentral> make_central(boost::asio::any_io_executor executor) {
  const char* backend = std::getenv("TALVIQ_BLE_BACKEND");
  // getenv returns null for an unset variable, which a std::string must not be built from.
  const std::string name = backend ? backend : "";
  if (name == "sim") return SimulatedCentral::demo(std::move(executor), sim_device_names());
  if (name.empty() || name == "bluez") {
    auto options = BluezOptions::from_environment();
    options.read_settings(user_config::load());
    return std::make_shared<BluezCentral>(std::move(executor), std::move(options));
  }
  throw std::runtime_error("TALVIQ_BLE_BACKEND must be 'bluez' or 'sim', not '" + name + "'");
}

}  // namespace talviq
