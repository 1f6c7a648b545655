// The Linux central: BlueZ's D-Bus API on the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "daemon/ble/ble_central.hpp"

namespace talviq {

struct BluezOptions {
  std::string adapter;  // e.g. "hci1"; empty: the first powered adapter
  std::chrono::milliseconds call_timeout{5'000};
  static BluezOptions from_environment();  // TALVIQ_BLE_ADAPTER
};

class BluezCentral final : public BleCentral {
 public:
  // Creates nothing on the bus yet: the first scan or connect reaches for it, and a later one
  // tries again when Bluetooth was missing, so the daemon recovers without a restart.
  BluezCentral(boost::asio::any_io_executor executor, BluezOptions options = {});
  ~BluezCentral() override;

  boost::asio::awaitable<std::vector<BleDevice>> scan(std::chrono::milliseconds duration,
                                                      bool with_advertisement_data) override;
  std::shared_ptr<BleLink> make_link(const BleDevice& device, LinkLossHandler on_loss) override;
  boost::asio::awaitable<void> close() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talviq
