// What the motion poller and the bridge commands need of the SwitchBot Cloud API, and the
// failures its implementations report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/wire_json.hpp"

namespace talviq {

// The server answered with a status other than 2xx.
class SwitchBotHttpError : public std::runtime_error {
 public:
  SwitchBotHttpError(int code, std::string reason)
      : std::runtime_error("HTTP " + std::to_string(code) + (reason.empty() ? "" : ": " + reason)),
        code_(code),
        reason_(std::move(reason)) {}
  int code() const { return code_; }
  // The reason phrase as the server sent it (bytes above 0x7F read as Latin-1).
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// Every other failure: connection, TLS, time-out, a reply that cannot be used. The text
// names the failure; it never holds the token or the secret.
class SwitchBotError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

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
