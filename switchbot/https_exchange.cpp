#include "switchbot/https_exchange.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/scope_exit.hpp"
#include "core/text_util.hpp"
#include "switchbot/lazy_libraries.hpp"
#include "switchbot/switchbot_api.hpp"

namespace talviq {

namespace {

constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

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

// ASCII white space only: the phrase is still Latin-1 here, and a Latin-1 byte pair can look
// like a UTF-8 space that trim_space would take away.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  return format_double(static_cast<double>(timeout.count()) / 1000.0);
}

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
        reason_at == line.npos ? std::string() : std::string(trim_ascii(line.substr(reason_at)));
  }
  return size * count;
}

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;
using CurlList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

const CurlLibrary& load_curl() {
  try {
    return curl_library();
  } catch (const std::runtime_error& e) {
    throw SwitchBotError(std::string("SwitchBot API request failed: ") + e.what());
  }
}

CurlList header_list(const CurlLibrary& lib, const SignedHeaders& headers) {
  CurlList list(nullptr, lib.slist_free_all);
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would drop it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = lib.slist_append(list.get(), line.c_str());
    if (extended == nullptr) throw SwitchBotError("SwitchBot API request failed: out of memory");
    list.release();
    list.reset(extended);
  }
  return list;
}

void set_options(const CurlLibrary& lib, CURL* h, const HttpsRequest& request, curl_slist* headers,
                 ReplySink& sink, char* error_text) {
  lib.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // The credentials travel in the headers: never over plain HTTP, never to another host.
  restrict_to_https(lib, h);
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
}

}  // namespace

void restrict_to_https(const CurlLibrary& lib, CURL* handle) {
  if (lib.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK) {
    throw SwitchBotError(
        "SwitchBot API request not sent: this libcurl cannot limit requests to HTTPS (7.85 or "
        "later is needed), and the credentials never travel in clear");
  }
}

namespace {

// A transfer that did not complete, as the failure the caller reads. The time-out and the size
// limit come first: libcurl reports either as a failure of its own kind.
void check_transfer(const CurlLibrary& lib, CURLcode result, const ReplySink& sink,
                    const char* error_text, std::chrono::milliseconds timeout) {
  if (result == CURLE_OPERATION_TIMEDOUT) {
    throw SwitchBotError("SwitchBot API request timed out after " + seconds_text(timeout) + " s");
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
}

}  // namespace

Json reply_json(long status, std::string_view reason, std::string_view body) {
  if (status < 200 || status > 299) {
    throw SwitchBotHttpError(static_cast<int>(status), latin1_to_utf8(reason));
  }
  if (!is_valid_utf8(body)) throw SwitchBotError("SwitchBot API reply is not valid UTF-8");
  std::optional<Json> value = try_parse_json(body);
  if (!value) throw SwitchBotError("SwitchBot API reply is not JSON");
  return std::move(*value);
}

namespace {

// Handles kept between requests, the one used last on top: its connection to the API is the
// likeliest to be open still. A new connection costs about 30 ms of CPU, most of it libcurl
// 7.88 reading the whole CA bundle again; a request on an open one about 1 ms.
class IdleHandles {
 public:
  IdleHandles() { idle_.reserve(kMaxIdle); }  // give_back runs on the way out: it must not throw

  CurlHandle take(const CurlLibrary& lib) {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CurlHandle handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    CurlHandle handle(lib.easy_init(), lib.easy_cleanup);
    if (!handle) throw SwitchBotError("SwitchBot API request failed: libcurl could not start");
    return handle;
  }

  // Reset first, so that no handle kept here points into a finished request's stack frame.
  void give_back(const CurlLibrary& lib, CurlHandle handle) {
    lib.easy_reset(handle.get());
    const std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handle));
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;  // as many as requests can run at once
  std::mutex mutex_;
  std::vector<CurlHandle> idle_;
};

// Never destroyed: a worker may still run a request while the process exits.
IdleHandles& idle_handles() {
  static IdleHandles* const handles = new IdleHandles;
  return *handles;
}

}  // namespace

Json exchange(const HttpsRequest& request) {
  const CurlLibrary& lib = load_curl();
  const CurlList headers = header_list(lib, request.headers);
  CurlHandle curl = idle_handles().take(lib);
  const ScopeExit keep([&] { idle_handles().give_back(lib, std::move(curl)); });

  ReplySink sink;
  char error_text[CURL_ERROR_SIZE] = {};
  set_options(lib, curl.get(), request, headers.get(), sink, error_text);
  check_transfer(lib, lib.easy_perform(curl.get()), sink, error_text, request.timeout);

  long status = 0;
  lib.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return reply_json(status, sink.reason, sink.body);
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

}  // namespace talviq
