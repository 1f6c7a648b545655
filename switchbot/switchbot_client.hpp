// The SwitchBot Cloud API v1.1: signed HTTPS GET requests for the device list and the status
// of one device. Each call stands alone; the credentials come with every call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/wire_json.hpp"
#include "switchbot/switchbot_api.hpp"
#include "switchbot/switchbot_sign.hpp"

namespace talviq {

struct SwitchBotClientOptions {
  std::string api_base;  // no trailing slash
  // A CA bundle that replaces the system's for this client (tests trust their own CA).
  // Empty: the system's bundle.
  std::string ca_file;
  // Bounds the whole exchange: connecting, TLS, sending and reading the reply.
  std::chrono::milliseconds timeout{8000};

  // "https://" + the deployment's API host + "/v1.1", unless TALVIQ_SWITCHBOT_API_BASE says
  // otherwise; ca_file from TALVIQ_SWITCHBOT_CA_FILE.
  static SwitchBotClientOptions from_environment();
};

// A decoded reply's `body` when it counts as true, else an empty object; throws SwitchBotError
// when the reply is no object or its body is something else.
Json reply_body(Json reply);
// The `deviceList` of a decoded reply's body: an array, empty when the reply lists none.
Json device_list(Json reply);

// Every operation is a task on the caller's loop; the blocking exchange runs on a worker
// thread meanwhile, and the task resumes on its own executor. Cancelling the task (terminal
// cancellation) ends it at once with operation_aborted; the exchange runs on and its outcome
// is dropped. The client holds only its options and must outlive the tasks it started.
class SwitchBotClient final : public SwitchBotApi {
 public:
  explicit SwitchBotClient(
      SwitchBotClientOptions options = SwitchBotClientOptions::from_environment());

  const SwitchBotClientOptions& options() const { return options_; }

  // The account's devices: a JSON array (empty when the reply lists none).
  boost::asio::awaitable<Json> list_devices(std::string token, std::string secret) override;
  // The status body of one device: a JSON object (empty when the reply has none).
  boost::asio::awaitable<Json> get_status(std::string token, std::string secret,
                                          std::string device_id) override;
  // One GET of url with the given headers; the reply body parsed as JSON.
  // On a cloud worker; `kind` keeps at most one request of its kind waiting for one.
  boost::asio::awaitable<Json> http_get_json(std::string url, SignedHeaders headers,
                                             std::string kind);

 private:
  SwitchBotClientOptions options_;
};

}  // namespace talviq
