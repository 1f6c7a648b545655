// One blocking HTTPS GET to the SwitchBot Cloud API with libcurl, the reply read as JSON. It
// blocks for up to the request's time-out: run it on a worker thread, not on a loop.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/wire_json.hpp"
#include "switchbot/lazy_libraries.hpp"
#include "switchbot/switchbot_sign.hpp"

namespace talviq {

struct HttpsRequest {
  std::string url;
  SignedHeaders headers;
  // Replaces the system's CA bundle when not empty.
  std::string ca_file;
  // Bounds the whole exchange: connecting, TLS, sending and reading the reply.
  std::chrono::milliseconds timeout;
};

// Throws SwitchBotHttpError for a status other than 2xx and SwitchBotError for every other
// failure (libcurl missing, connection, TLS, time-out, a reply that is too large, not UTF-8
// or not JSON). Its libcurl handle is kept for the next request on every way out, with the
// connection open when the server allows.
Json exchange(const HttpsRequest& request);

// A reply's status line and body as exchange() reads them, with the same failures.
Json reply_json(long status, std::string_view reason, std::string_view body);

// Refuses headers that would break the request apart (SwitchBotError); call before sending.
void check_headers(const SignedHeaders& headers);

// Allows the handle HTTPS only; throws SwitchBotError when this libcurl cannot promise that.
void restrict_to_https(const CurlLibrary& lib, CURL* handle);

}  // namespace talviq
