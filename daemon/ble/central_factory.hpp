// Chooses the Bluetooth LE central of a daemon run (TALVIQ_BLE_BACKEND).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "daemon/ble/ble_central.hpp"

namespace talviq {

// "sim" gives TALVIQ_SIM_DEVICES (default 3) virtual devices; otherwise the platform's
// central. Throws std::runtime_error for a setting it cannot use.
std::shared_ptr<BleCentral> make_central(boost::asio::any_io_executor executor);

}  // namespace talviq
