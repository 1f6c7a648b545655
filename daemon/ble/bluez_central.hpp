// The Linux central: BlueZ's D-Bus API on the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/wire_json.hpp"
#include "daemon/ble/ble_central.hpp"

namespace talviq {

struct BluezOptions {
  std::vector<std::string> adapters;     // the adapters to use, e.g. {"hci1"}; empty: all
  std::map<std::string, int> max_links;  // link slots by adapter name, where they are known
  std::chrono::milliseconds call_timeout{5'000};

  // TALVIQ_BLE_ADAPTER: a comma-separated list of adapter names.
  static BluezOptions from_environment();
  // "ble": {"adapters": {"hci0": {"max_links": 5}}} of the settings record; an entry that
  // cannot be used is named in a WARNING and left out, so that its slots are learned.
  void read_settings(const Json& record);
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
  std::vector<AdapterStatus> adapters() const override;
  std::vector<bool> has_free_links(const std::vector<BleDevice>& devices) const override;
  boost::asio::awaitable<void> close() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talviq
