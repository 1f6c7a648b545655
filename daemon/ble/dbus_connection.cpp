/*
 * Runs an sdbus connection on an Asio executor. A pump drains the library's work, then arms waits
 * for reading, writing and the next time-out, and each of these pumps again. A call sends its
 * message, parks its coroutine on a shared record and is resumed by the reply handler, which runs
 * inside the pump, or by the failure path when the bus is lost. Posted work and waits hold a
 * shared flag that tells them whether the connection object still exists.
 */
#include "daemon/ble/dbus_connection.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

#include "core/async_event.hpp"

namespace talviq {

namespace asio = boost::asio;

// Shared by the waiting coroutine and the reply handler, so a late reply still finds valid memory
// if the coroutine is gone. Once done, either the reply or the error is set.
struct PendingCall {
  explicit PendingCall(const asio::any_io_executor& executor) : finished(executor) {}

  void finish() {
    done = true;
    finished.notify();
  }

  AsyncEvent finished;
  bool done = false;
  std::optional<sdbus::MethodReply> reply;
  std::optional<DbusError> error;
};

namespace {

// Made outside the waiting coroutine: g++ 12 mishandles lambda captures created in one.
sdbus::async_reply_handler completion_of(const std::shared_ptr<PendingCall>& pending) {
  return [pending](sdbus::MethodReply& reply, const sdbus::Error* error) {
    // The failure path may have finished this call already; the first outcome stands.
    if (pending->done) return;
    if (error) {
      pending->error.emplace(error->getName(), error->getMessage());
    } else {
      pending->reply.emplace(reply);
    }
    pending->finish();
  };
}

}  // namespace

DbusConnection::DbusConnection(asio::any_io_executor executor)
    : executor_(std::move(executor)), descriptor_(executor_), deadline_(executor_) {
  try {
    connection_ = sdbus::createSystemBusConnection();
    // The Asio descriptor closes what it owns, and so does sdbus. The duplicate gives each its own
    // descriptor to close.
    descriptor_.assign(::dup(connection_->getEventLoopPollData().fd));
  } catch (const sdbus::Error& e) {
    throw DbusError(e.getName(), e.getMessage());
  }
  schedule_pump();
}

DbusConnection::~DbusConnection() {
  *alive_ = false;
  boost::system::error_code ignored;
  descriptor_.close(ignored);
  deadline_.cancel();
  proxies_.clear();
  matches_.clear();
}

sdbus::IProxy& DbusConnection::proxy(const std::string& destination, const std::string& path) {
  auto& slot = proxies_[{destination, path}];
  // If creation throws, the empty slot stays in the map and the next call for this pair tries
  // again.
  if (!slot) slot = sdbus::createProxy(*connection_, destination, path);
  return *slot;
}

asio::awaitable<sdbus::MethodReply> DbusConnection::call(
    const std::string& destination, const std::string& path, const std::string& interface,
    const std::string& method, const std::function<void(sdbus::MethodCall&)>& fill,
    std::chrono::milliseconds timeout) {
  if (lost_) throw DbusError("org.freedesktop.DBus.Error.Disconnected", "D-Bus connection lost");
  auto pending = std::make_shared<PendingCall>(executor_);
  try {
    auto& target = proxy(destination, path);
    auto message = target.createMethodCall(interface, method);
    if (fill) fill(message);
    target.callMethod(message, completion_of(pending),
                      std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  } catch (const sdbus::Error& e) {
    throw DbusError(e.getName(), e.getMessage());
  }
  // Finished calls leave expired entries behind; without this sweep the list would grow with every
  // call.
  std::erase_if(pending_, [](const auto& weak) { return weak.expired(); });
  pending_.push_back(pending);
  schedule_pump();  // the call may sit in the write queue, and its time-out must be seen
  co_await pending->finished.wait();
  if (pending->error) throw *pending->error;
  co_return std::move(*pending->reply);
}

void DbusConnection::add_match(const std::string& rule, sdbus::message_handler handler) {
  try {
    // The slot must be kept: releasing it removes the match.
    matches_.push_back(connection_->addMatch(rule, std::move(handler)));
  } catch (const sdbus::Error& e) {
    throw DbusError(e.getName(), e.getMessage());
  }
  schedule_pump();
}

void DbusConnection::schedule_pump() {
  asio::post(executor_, [this, alive = alive_] {
    if (*alive) pump();
  });
}

void DbusConnection::pump() {
  if (lost_) return;
  try {
    // Drained to the end, because messages already read into the library's queue no longer make
    // the descriptor readable.
    while (connection_->processPendingRequest()) {
    }
  } catch (const sdbus::Error& e) {
    fail(e.getMessage());
    return;
  }
  arm();
}

void DbusConnection::arm() {
  sdbus::IConnection::PollData data{};
  try {
    data = connection_->getEventLoopPollData();
  } catch (const sdbus::Error& e) {
    fail(e.getMessage());
    return;
  }
  // At most one read wait is outstanding, however often the pump runs; its handler clears the flag
  // before pumping again.
  if (!reading_) {
    reading_ = true;
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, alive = alive_](boost::system::error_code ec) {
                             if (!*alive) return;
                             reading_ = false;
                             if (!ec) pump();
                           });
  }
  // Waited for only when output is queued. A socket is writable nearly all the time, so an
  // unconditional wait would keep the loop spinning.
  if ((data.events & POLLOUT) && !writing_) {
    writing_ = true;
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_write,
                           [this, alive = alive_](boost::system::error_code ec) {
                             if (!*alive) return;
                             writing_ = false;
                             if (!ec) pump();
                           });
  }
  if (const auto timeout = data.getRelativeTimeout()) {
    // Setting a new expiry cancels the previous wait, whose handler then gets an error and does
    // not pump.
    deadline_.expires_after(*timeout);
    deadline_.async_wait([this, alive = alive_](boost::system::error_code ec) {
      if (*alive && !ec) pump();
    });
  } else {
    deadline_.cancel();
  }
}

void DbusConnection::fail(const std::string& why) {
  // Later failures stop here, so waiting calls and the loss handler are told once.
  if (std::exchange(lost_, true)) return;
  for (const auto& weak : pending_) {
    if (auto pending = weak.lock(); pending && !pending->done) {
      pending->error.emplace("org.freedesktop.DBus.Error.Disconnected", "D-Bus connection lost");
      pending->finish();
    }
  }
  pending_.clear();
  boost::system::error_code ignored;
  descriptor_.cancel(ignored);
  deadline_.cancel();
  if (on_lost_) {
    // Posted so that the handler runs after the pump has unwound. A handler set after the loss is
    // not called.
    asio::post(executor_, [handler = on_lost_, why, alive = alive_] {
      if (*alive) handler(why);
    });
  }
}

}  // namespace talviq
