#include "switchbot/switchbot_client.hpp"

#include <curl/curl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "switchbot/lazy_libraries.hpp"
#include "talviq_deployment.hpp"

namespace talviq {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kWorkers = 4;
constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

// The crypto library, or a signing failure that says why there is none.
const CryptoLibrary& crypto() {
  try {
    return crypto_library();
  } catch (const std::runtime_error& e) {
    throw SwitchBotError(std::string("SwitchBot request not signed: ") + e.what());
  }
}

// Never destroyed, so its threads are never joined: a daemon that stops while an exchange
// hangs exits without waiting for it.
asio::thread_pool& worker_pool() {
  static asio::thread_pool* const pool = new asio::thread_pool(kWorkers);
  return *pool;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = crypto().encode_block(reinterpret_cast<unsigned char*>(out.data()), data,
                                            static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string hmac_sha256_base64(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  std::size_t size = 0;
  // An empty key still needs a valid pointer.
  static const char kNoKey = 0;
  if (crypto().q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr,
                     key.empty() ? &kNoKey : key.data(), key.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     digest.data(), digest.size(), &size) == nullptr) {
    throw SwitchBotError("SwitchBot request not signed: HMAC-SHA256 is not available");
  }
  return base64(digest.data(), size);
}

std::string uuid4() {
  std::array<unsigned char, 16> b{};
  if (crypto().rand_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw SwitchBotError("SwitchBot request not signed: no random numbers for the nonce");
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string now_millis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Everything outside RFC 3986's unreserved characters, so that the id stays one segment.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += more + 1;
  }
  return true;
}

// HTTP allows bytes above 0x7F in a reason phrase only as ISO-8859-1; keeping them as they came
// would put invalid UTF-8 into texts that end up in JSON.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  return format_double(static_cast<double>(timeout.count()) / 1000.0);
}

struct Request {
  std::string url;
  SignedHeaders headers;
  std::string ca_file;
  std::chrono::milliseconds timeout;
};

struct ReplySink {
  std::string body;
  bool too_large = false;
  std::string reason;  // of the last status line seen
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<ReplySink*>(user);
  const std::size_t bytes = size * count;
  if (sink.body.size() + bytes > kMaxReplyBytes) {
    sink.too_large = true;
    return 0;
  }
  sink.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<ReplySink*>(user);
  const std::string_view line(data, size * count);
  // Every response has its status line (an interim 100 Continue too): the last one counts.
  if (line.starts_with("HTTP/")) {
    const auto code_at = line.find(' ');
    const auto reason_at = code_at == line.npos ? line.npos : line.find(' ', code_at + 1);
    sink.reason =
        reason_at == line.npos ? std::string() : std::string(trim(line.substr(reason_at)));
  }
  return size * count;
}

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;
using CurlList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// One blocking exchange, on a worker thread. The handle and with it the connection is released
// on every way out.
Json exchange(const Request& request) {
  const CurlLibrary* loaded = nullptr;
  try {
    loaded = &curl_library();
  } catch (const std::runtime_error& e) {
    throw SwitchBotError(std::string("SwitchBot API request failed: ") + e.what());
  }
  const CurlLibrary& lib = *loaded;
  CurlHandle curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) throw SwitchBotError("SwitchBot API request failed: libcurl could not start");

  CurlList header_list(nullptr, lib.slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would drop it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = lib.slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) throw SwitchBotError("SwitchBot API request failed: out of memory");
    header_list.release();
    header_list.reset(extended);
  }

  ReplySink sink;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  lib.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  // The credentials travel in the headers: never over plain HTTP, never to another host.
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) lib.easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  // HTTP/2 has no reason phrase, and callers show the server's.
  lib.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode result = lib.easy_perform(h);
  if (result == CURLE_OPERATION_TIMEDOUT) {
    throw SwitchBotError("SwitchBot API request timed out after " + seconds_text(request.timeout) +
                         " s");
  }
  if (sink.too_large) {
    throw SwitchBotError("SwitchBot API reply is larger than " +
                         std::to_string(kMaxReplyBytes / (1024 * 1024)) + " MiB");
  }
  if (result == CURLE_UNSUPPORTED_PROTOCOL) {
    throw SwitchBotError(
        "SwitchBot API request failed: the API address must begin with https:// (the "
        "credentials never travel in clear)");
  }
  if (result != CURLE_OK) {
    throw SwitchBotError(std::string("SwitchBot API request failed: ") +
                         (error_text[0] != '\0' ? error_text : lib.easy_strerror(result)));
  }

  long status = 0;
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    throw SwitchBotHttpError(static_cast<int>(status), latin1_to_utf8(sink.reason));
  }
  if (!valid_utf8(sink.body)) throw SwitchBotError("SwitchBot API reply is not valid UTF-8");
  std::optional<Json> value = try_parse_json(sink.body);
  if (!value) throw SwitchBotError("SwitchBot API reply is not JSON");
  return std::move(*value);
}

// A header value with a line break would end the header early and smuggle in others.
// The text names neither the header nor its value: either may be a credential.
void check_headers(const SignedHeaders& headers) {
  constexpr std::string_view kBreaks("\r\n\0", 3);
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(kBreaks) != std::string::npos ||
        name.find(':') != std::string::npos || value.find_first_of(kBreaks) != std::string::npos) {
      throw SwitchBotError(
          "SwitchBot API request not sent: a header holds a line break or a NUL character");
    }
  }
}

// What passes between a waiting task and the worker that runs its exchange. While `home` is
// set the task is still waiting and its executor and timer may be used.
struct Handoff {
  Request request;
  std::mutex mutex;
  std::optional<asio::any_io_executor> home;
  asio::steady_timer* wake = nullptr;
  bool done = false;
  Json value;
  std::exception_ptr failure;
};

// The task leaves, by any way out (its frame may also be destroyed with its loop): from then on
// the worker drops its outcome and touches nothing of the task.
struct LeaveOnExit {
  std::shared_ptr<Handoff> handoff;
  ~LeaveOnExit() {
    std::lock_guard lock(handoff->mutex);
    handoff->home.reset();
    handoff->wake = nullptr;
  }
};

asio::awaitable<Json> run_on_worker(Request request) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  auto handoff = std::make_shared<Handoff>();
  handoff->request = std::move(request);
  handoff->home = executor;
  handoff->wake = &wake;
  const LeaveOnExit leave{handoff};

  asio::post(worker_pool(), [handoff] {
    Json value;
    std::exception_ptr failure;
    try {
      value = exchange(handoff->request);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(handoff->mutex);
    if (!handoff->home) return;
    handoff->value = std::move(value);
    handoff->failure = std::move(failure);
    handoff->done = true;
    asio::post(*handoff->home, [handoff] {
      std::lock_guard lock(handoff->mutex);
      // An expiry in the past also wakes a wait that has not begun yet.
      if (handoff->wake) handoff->wake->expires_at(asio::steady_timer::time_point::min());
    });
  });

  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  std::unique_lock lock(handoff->mutex);
  if (!handoff->done || cancelled != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (handoff->failure) std::rethrow_exception(handoff->failure);
  co_return std::move(handoff->value);
}

// `body` when it counts as true, else an empty object.
Json body_of(Json reply) {
  if (!reply.is_object()) throw SwitchBotError("SwitchBot API reply is not a JSON object");
  const auto it = reply.find("body");
  if (it == reply.end() || !json_truthy(*it)) return Json::object();
  if (!it->is_object()) {
    throw SwitchBotError("SwitchBot API reply has a \"body\" that is not a JSON object");
  }
  return std::move(*it);
}

}  // namespace

SwitchBotHttpError::SwitchBotHttpError(int code, std::string reason)
    : std::runtime_error("HTTP " + std::to_string(code) + (reason.empty() ? "" : ": " + reason)),
      code_(code),
      reason_(std::move(reason)) {}

SignedHeaders make_sign(std::string_view token, std::string_view secret) {
  return make_sign(token, secret, now_millis(), uuid4());
}

SignedHeaders make_sign(std::string_view token, std::string_view secret, std::string t,
                        std::string nonce) {
  std::string message;
  message.reserve(token.size() + t.size() + nonce.size());
  message.append(token).append(t).append(nonce);
  std::string sign = hmac_sha256_base64(secret, message);
  return {{"Authorization", std::string(token)},
          {"sign", std::move(sign)},
          {"t", std::move(t)},
          {"nonce", std::move(nonce)},
          {"Content-Type", "application/json; charset=utf8"}};
}

SwitchBotClientOptions SwitchBotClientOptions::from_environment() {
  SwitchBotClientOptions options;
  options.api_base = "https://" + std::string(deployment::kSwitchbotApiHost) + "/v1.1";
  if (const char* base = std::getenv("TALVIQ_SWITCHBOT_API_BASE"); base && *base) {
    options.api_base = base;
    while (options.api_base.ends_with('/'))
      options.api_base.pop_back();
  }
  if (const char* ca_file = std::getenv("TALVIQ_SWITCHBOT_CA_FILE"); ca_file && *ca_file) {
    options.ca_file = ca_file;
  }
  return options;
}

// The libraries start with the first request, not with the client: OpenSSL and libcurl cost
// several megabytes of memory that a daemon without a motion sensor never needs.
SwitchBotClient::SwitchBotClient(SwitchBotClientOptions options) : options_(std::move(options)) {}

asio::awaitable<Json> SwitchBotClient::http_get_json(std::string url, SignedHeaders headers) {
  check_headers(headers);
  // Arguments of a co_await are kept in named locals throughout: g++ 12 may destroy
  // temporaries inside a co_await expression twice.
  Request request{std::move(url), std::move(headers), options_.ca_file, options_.timeout};
  Json reply = co_await run_on_worker(std::move(request));
  co_return reply;
}

asio::awaitable<Json> SwitchBotClient::list_devices(std::string token, std::string secret) {
  SignedHeaders headers = make_sign(token, secret);
  std::string url = options_.api_base + "/devices";
  Json reply = co_await http_get_json(std::move(url), std::move(headers));
  Json body = body_of(std::move(reply));
  const auto it = body.find("deviceList");
  if (it == body.end() || !json_truthy(*it)) co_return Json::array();
  // A list that is something else means the API has changed under us: say so rather than
  // report an account without devices.
  if (!it->is_array()) {
    throw SwitchBotError("SwitchBot API reply has a \"deviceList\" that is not a list");
  }
  co_return std::move(*it);
}

asio::awaitable<Json> SwitchBotClient::get_status(std::string token, std::string secret,
                                                  std::string device_id) {
  SignedHeaders headers = make_sign(token, secret);
  std::string url = options_.api_base + "/devices/" + encode_path_segment(device_id) + "/status";
  Json reply = co_await http_get_json(std::move(url), std::move(headers));
  co_return body_of(std::move(reply));
}

}  // namespace talviq
