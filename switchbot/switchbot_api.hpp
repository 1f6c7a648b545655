// What the motion poller and the bridge commands need of the SwitchBot Cloud API.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <string>

#include "core/wire_json.hpp"

namespace talviq {

class SwitchBotApi {
 public:
  virtual ~SwitchBotApi() = default;
  // The account's device records, as a JSON array.
  virtual boost::asio::awaitable<Json> list_devices(std::string token, std::string secret) = 0;
  // One device's status body, as a JSON object.
  virtual boost::asio::awaitable<Json> get_status(std::string token, std::string secret,
                                                  std::string device_id) = 0;
};

}  // namespace talviq
