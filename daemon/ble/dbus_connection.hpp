// The system D-Bus, driven by the daemon loop: its descriptor and time-outs are waited for
// with Asio, so replies and signals arrive on the loop without a thread of their own.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace talviq {

// A D-Bus error reply (or a failure to call at all), with its name.
class DbusError : public std::runtime_error {
 public:
  DbusError(std::string name, const std::string& message)
      : std::runtime_error(message.empty() ? name : message), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class DbusConnection {
 public:
  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Throws DbusError.
  explicit DbusConnection(boost::asio::any_io_executor executor);
  ~DbusConnection();
  DbusConnection(const DbusConnection&) = delete;
  DbusConnection& operator=(const DbusConnection&) = delete;

  // Calls a method and resumes on the loop with its reply; throws DbusError on an error
  // reply or a time-out. `fill` writes the arguments into the call.
  boost::asio::awaitable<sdbus::MethodReply> call(
      const std::string& destination, const std::string& path, const std::string& interface,
      const std::string& method, const std::function<void(sdbus::MethodCall&)>& fill,
      std::chrono::milliseconds timeout);

  // Signals matching the rule reach the handler on the loop, inside the bus processing.
  void add_match(const std::string& rule, sdbus::message_handler handler);

  // Told once when the connection to the bus breaks; nothing works afterwards.
  void on_lost(std::function<void(const std::string&)> handler) { on_lost_ = std::move(handler); }
  bool lost() const { return lost_; }

 private:
  sdbus::IProxy& proxy(const std::string& destination, const std::string& path);
  void schedule_pump();
  void pump();
  void arm();
  void fail(const std::string& why);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<sdbus::IConnection> connection_;
  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::steady_timer deadline_;
  bool reading_ = false;
  bool writing_ = false;
  bool lost_ = false;
  std::function<void(const std::string&)> on_lost_;
  std::vector<sdbus::Slot> matches_;
  // Proxies live as long as the connection: a proxy that goes away drops its pending calls.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::vector<std::weak_ptr<struct PendingCall>> pending_;  // completed with an error if lost
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talviq
