#include "daemon/ble/central_factory.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "daemon/ble/simulated_central.hpp"

namespace talviq {

namespace {

// Stands in where the platform offers no Bluetooth LE central that this build can use.
class UnavailableCentral final : public BleCentral {
 public:
  boost::asio::awaitable<std::vector<BleDevice>> scan(std::chrono::milliseconds, bool) override {
    throw BleError(
        "Bluetooth LE is not available in this build — set TALVIQ_BLE_BACKEND=sim to try "
        "virtual devices");
    co_return std::vector<BleDevice>{};
  }
  std::shared_ptr<BleLink> make_link(const BleDevice&, LinkLossHandler) override {
    throw BleError("Bluetooth LE is not available in this build");
  }
};

int sim_device_count() {
  const char* text = std::getenv("TALVIQ_SIM_DEVICES");
  if (text == nullptr || *text == '\0') return 3;
  const std::string value(text);
  int count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (error != std::errc() || end != value.data() + value.size() || count < 0 || count > 100) {
    throw std::runtime_error("TALVIQ_SIM_DEVICES must be a whole number from 0 to 100, not '" +
                             value + "'");
  }
  return count;
}

}  // namespace

std::shared_ptr<BleCentral> make_central(boost::asio::any_io_executor executor) {
  const char* backend = std::getenv("TALVIQ_BLE_BACKEND");
  const std::string name = backend ? backend : "";
  if (name == "sim") return SimulatedCentral::demo(std::move(executor), sim_device_count());
  if (name.empty() || name == "bluez") return std::make_shared<UnavailableCentral>();
  throw std::runtime_error("TALVIQ_BLE_BACKEND must be 'bluez' or 'sim', not '" + name + "'");
}

}  // namespace talviq
