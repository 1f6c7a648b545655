// Runs tests/fixtures/fake_switchbot_api.py for one test and scripts it over its control paths.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/wire_json.hpp"

namespace talviq::test {

class FakeSwitchBotApi {
 public:
  // cert names a certificate made by make_test_certs.sh: "server" (localhost, 127.0.0.1) or
  // "other-host" (other-host.invalid only).
  FakeSwitchBotApi(std::string token, std::string secret, std::string cert = "server");
  ~FakeSwitchBotApi();
  FakeSwitchBotApi(const FakeSwitchBotApi&) = delete;
  FakeSwitchBotApi& operator=(const FakeSwitchBotApi&) = delete;

  std::uint16_t port() const { return port_; }
  // The fake's equivalent of the cloud API's base address.
  std::string api_base() const;

  // POSTs one command to /_control (see the fake's own description); throws when refused.
  void control(const Json& command) const;
  // The API requests recorded so far, oldest first.
  Json requests() const;

  // The CA that signed the fake's certificates; made on first use when missing.
  static std::string ca_file();

 private:
  std::string call(const std::string& path, const std::string* post_body) const;

  std::string host_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace talviq::test
