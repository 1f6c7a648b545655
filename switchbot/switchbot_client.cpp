#include "switchbot/switchbot_client.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <functional>

#include "core/text_util.hpp"
#include "switchbot/https_exchange.hpp"
#include "switchbot/worker_handoff.hpp"
#include "talviq_deployment.hpp"

namespace talviq {

namespace asio = boost::asio;

namespace {

// Everything outside RFC 3986's unreserved characters, so that the id stays one segment.
std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHexUpper[u >> 4];
      out += kHexUpper[u & 0x0F];
    }
  }
  return out;
}

// Made here rather than in the coroutine that runs it: g++ 12 may destroy a capturing lambda of
// a coroutine body too early.
std::function<Json()> exchange_job(HttpsRequest request) {
  return [request = std::move(request)] { return exchange(request); };
}

}  // namespace

Json reply_body(Json reply) {
  if (!reply.is_object()) throw SwitchBotError("SwitchBot API reply is not a JSON object");
  const auto it = reply.find("body");
  if (it == reply.end() || !json_truthy(*it)) return Json::object();
  if (!it->is_object()) {
    throw SwitchBotError("SwitchBot API reply has a \"body\" that is not a JSON object");
  }
  return std::move(*it);
}

Json device_list(Json reply) {
  Json body = reply_body(std::move(reply));
  const auto it = body.find("deviceList");
  if (it == body.end() || !json_truthy(*it)) return Json::array();
  // A list that is something else means the API has changed under us: say so rather than
  // report an account without devices.
  if (!it->is_array()) {
    throw SwitchBotError("SwitchBot API reply has a \"deviceList\" that is not a list");
  }
  return std::move(*it);
}

SwitchBotClientOptions SwitchBotClientOptions::from_environment() {
  SwitchBotClientOptions options;
  options.api_base = "https://" + std::string(deployment::kSwitchbotApiHost) + "/v1.1";
  if (const char* base = std::getenv("TALVIQ_SWITCHBOT_API_BASE"); base && *base) {
    options.api_base = base;
    while (options.api_base.ends_with('/'))
      options.api_base.pop_back();
    // The token and secret go wherever this points: say so where the user will see it.
    spdlog::warn(
        "[switchbot] API address from TALVIQ_SWITCHBOT_API_BASE: {} (credentials go there)",
        options.api_base);
  }
  if (const char* ca_file = std::getenv("TALVIQ_SWITCHBOT_CA_FILE"); ca_file && *ca_file) {
    options.ca_file = ca_file;
  }
  return options;
}

// The libraries start with the first request, not with the client: OpenSSL and libcurl cost
// several megabytes of memory that a daemon without a motion sensor never needs.
SwitchBotClient::SwitchBotClient(SwitchBotClientOptions options) : options_(std::move(options)) {}

asio::awaitable<Json> SwitchBotClient::http_get_json(std::string url, SignedHeaders headers,
                                                     std::string kind) {
  check_headers(headers);
  // Arguments of a co_await are kept in named locals throughout: g++ 12 may destroy
  // temporaries inside a co_await expression twice.
  std::function<Json()> job =
      exchange_job({std::move(url), std::move(headers), options_.ca_file, options_.timeout});
  Json reply = co_await run_on_worker(std::move(job), WorkerLane::cloud, std::move(kind));
  co_return reply;
}

asio::awaitable<Json> SwitchBotClient::list_devices(std::string token, std::string secret) {
  SignedHeaders headers = make_sign(token, secret);
  std::string url = options_.api_base + "/devices";
  Json reply = co_await http_get_json(std::move(url), std::move(headers), "discovery");
  co_return device_list(std::move(reply));
}

asio::awaitable<Json> SwitchBotClient::get_status(std::string token, std::string secret,
                                                  std::string device_id) {
  SignedHeaders headers = make_sign(token, secret);
  std::string url = options_.api_base + "/devices/" + encode_path_segment(device_id) + "/status";
  Json reply = co_await http_get_json(std::move(url), std::move(headers), "poll");
  co_return reply_body(std::move(reply));
}

}  // namespace talviq
