// A SwitchBot API whose answers a test scripts: bodies, failures, or a request that hangs.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <variant>

#include "core/clock.hpp"
#include "switchbot/switchbot_api.hpp"

namespace talviq::test {

class ScriptedSwitchBot final : public SwitchBotApi {
 public:
  struct Hang {};  // the request never answers; only a cancellation ends it
  using Answer = std::variant<Json, std::exception_ptr, Hang>;

  void answer(Json body) { answers_.emplace_back(std::move(body)); }
  void fail_http(int code, std::string reason) {
    answers_.emplace_back(std::make_exception_ptr(SwitchBotHttpError(code, std::move(reason))));
  }
  void fail(std::string text) {
    answers_.emplace_back(std::make_exception_ptr(SwitchBotError(std::move(text))));
  }
  void hang() { answers_.emplace_back(Hang{}); }

  // When the script has run out, every poll sees this body.
  Json fallback = Json::object();
  int status_calls = 0;
  int list_calls = 0;
  std::vector<std::string> credentials;  // "token/secret" of every call

  boost::asio::awaitable<Json> list_devices(std::string token, std::string secret) override {
    ++list_calls;
    credentials.push_back(token + "/" + secret);
    co_return co_await next();
  }

  boost::asio::awaitable<Json> get_status(std::string token, std::string secret,
                                          std::string) override {
    ++status_calls;
    credentials.push_back(token + "/" + secret);
    co_return co_await next();
  }

 private:
  boost::asio::awaitable<Json> next() {
    if (answers_.empty()) co_return fallback;
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    if (std::holds_alternative<Hang>(answer)) {
      Timer forever(co_await boost::asio::this_coro::executor, Clock::time_point::max());
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    if (auto* failure = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*failure);
    co_return std::get<Json>(answer);
  }

  std::deque<Answer> answers_;
};

}  // namespace talviq::test
