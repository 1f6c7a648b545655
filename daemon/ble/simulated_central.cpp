/*
 * Plays BLE devices in memory, so that code written against BleCentral and BleLink runs without a
 * radio. The central owns one Device record per address, and each Link made for that address
 * shares it, so script edits, kept writes and link state meet there. A link must connect before it
 * can subscribe or write. Notifications and loss notices are posted to the executor, never run
 * inside the call that causes them. In a lively central, writes and a per-device timer feed
 * notify() on their own.
 */
#include "daemon/ble/simulated_central.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>

#include "core/clock.hpp"
#include "daemon/ble/device_protocol.hpp"

namespace talviq {

namespace asio = boost::asio;

// Links own their Device and the Device sees them weakly, so neither keeps the other alive in a
// cycle. An entry whose link is gone stays in the list, and readers skip it when lock() gives
// null.
struct SimulatedCentral::Device {
  Device(SimDeviceScript s, const asio::any_io_executor& executor)
      : script(std::move(s)), touch_timer(executor) {}
  SimDeviceScript script;
  std::deque<Bytes> writes;  // the latest, within kSimKeptWrites and kSimKeptWriteBytes
  std::size_t write_bytes = 0;
  std::vector<Clock::time_point> connects;
  std::vector<std::weak_ptr<Link>> links;
  Timer touch_timer;  // lively devices only
  std::uint8_t battery_level = 0;
};

// Must be owned by a shared_ptr: connect() registers a weak pointer to itself, and deliver() keeps
// the link alive until the posted call has run.
class SimulatedCentral::Link final : public BleLink, public std::enable_shared_from_this<Link> {
 public:
  Link(SimulatedCentral& central, std::shared_ptr<Device> device, LinkLossHandler on_loss)
      : central_(central), device_(std::move(device)), on_loss_(std::move(on_loss)) {}

  asio::awaitable<void> connect(std::chrono::milliseconds timeout) override {
    if (device_->connects.size() == kSimKeptWrites)
      device_->connects.erase(device_->connects.begin());
    // Recorded before any wait or failure, so attempts that time out or are refused count too.
    device_->connects.push_back(Clock::now());
    const auto& script = device_->script;
    // Decided before the wait, whereas connect_error is read after it through the same reference,
    // so an error scripted meanwhile still takes effect. A delay equal to the time-out connects; a
    // longer one fails once the time-out has passed.
    const bool hangs = script.connect_hangs || !script.advertising;
    const auto wait = hangs ? timeout : std::min(script.connect_delay, timeout);
    Timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    if (hangs || script.connect_delay > timeout) {
      char text[96];
      std::snprintf(text, sizeof text, "connection timed out after %.1f s", timeout.count() / 1e3);
      throw BleError(text);
    }
    if (script.connect_error) throw BleError(*script.connect_error);
    up_ = true;
    device_->links.push_back(weak_from_this());
  }

  asio::awaitable<void> start_notify(std::string_view uuid, NotifyHandler handler) override {
    if (!up_) throw BleError("not connected");
    if (uuid != NUS_NOTIFY || !device_->script.has_notify) {
      throw BleError("characteristic " + std::string(uuid) + " not found on the device");
    }
    handler_ = std::move(handler);
    // Touches begin with the subscription, not with the connect, since without a handler they
    // would reach nobody.
    if (central_.lively_) central_.schedule_touch(device_);
    co_return;
  }

  asio::awaitable<void> write_without_response(std::string_view uuid, Bytes payload) override {
    if (!up_) throw BleError("not connected");
    if (uuid != NUS_WRITE) throw BleError("characteristic " + std::string(uuid) + " not found");
    if (device_->script.write_delay.count() > 0) {
      Timer timer(co_await asio::this_coro::executor, device_->script.write_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Tested after the delay, so a failing write takes as long as a good one, and it leaves no
    // record.
    if (device_->script.write_error) throw BleError(*device_->script.write_error);

    device_->write_bytes += payload.size();
    device_->writes.push_back(payload);
    // Drops the oldest writes until both bounds hold, but keeps the newest even when it alone is
    // too long: 200 KiB followed by 300 KiB leaves just the second, with write_bytes at 300 KiB.
    while (device_->writes.size() > kSimKeptWrites ||
           (device_->writes.size() > 1 && device_->write_bytes > kSimKeptWriteBytes)) {
      device_->write_bytes -= device_->writes.front().size();
      device_->writes.pop_front();
    }
    if (central_.lively_) central_.react_to_write(device_, payload);
    co_return;
  }

  asio::awaitable<void> disconnect() override {
    if (device_->script.disconnect_delay.count() > 0) {
      Timer timer(co_await asio::this_coro::executor, device_->script.disconnect_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    drop();
    // drop() has already posted the loss notice. Posting this coroutine behind it on the same loop
    // lets the notice run first.
    if (device_->script.loss_before_disconnect_returns) {
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }

  bool is_connected() const override { return up_; }
  std::string adapter() const override { return up_ ? device_->script.adapter : std::string(); }

  // The link goes down; the loss notice follows on the loop.
  void drop() {
    // Makes a second drop harmless: the loss handler is given away once, so one link reports at
    // most one loss. Clearing up_ also voids notifications that are posted but not yet delivered.
    if (!up_) return;
    up_ = false;
    handler_ = nullptr;
    // Delivered later, when the central may have closed meanwhile: it looks again then.
    asio::post(central_.executor_,
               [alive = central_.alive_, on_loss = std::exchange(on_loss_, nullptr)] {
                 if (on_loss && *alive) on_loss();
               });
  }

  void deliver(const Bytes& data) {
    if (!up_ || !handler_) return;
    asio::post(central_.executor_, [self = shared_from_this(), alive = central_.alive_, data] {
      // Looked at again here because the link may have dropped, or the central closed, since the
      // post.
      if (*alive && self->up_ && self->handler_) self->handler_(data);
    });
  }

  // Ends the link silently, unlike drop(): nobody is told of a loss when the central itself
  // closes.
  void release() override {
    up_ = false;
    handler_ = nullptr;
    on_loss_ = nullptr;
  }

 private:
  // A plain reference: the central must outlive any call on a link that is still up.
  SimulatedCentral& central_;
  std::shared_ptr<Device> device_;
  LinkLossHandler on_loss_;
  NotifyHandler handler_;
  bool up_ = false;
};

SimulatedCentral::SimulatedCentral(asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

// Posted callbacks hold their own share of the flag, so they can still read it when the central is
// gone. Cancelled touch waits end with an error code, which their handler tests before it uses the
// central.
SimulatedCentral::~SimulatedCentral() {
  *alive_ = false;
  for (auto& device : devices_)
    device->touch_timer.cancel();
}

asio::awaitable<void> SimulatedCentral::close() {
  *alive_ = false;
  for (auto& device : devices_) {
    device->touch_timer.cancel();
    for (const auto& weak : device->links) {
      if (auto link = weak.lock()) link->release();
    }
  }
  co_return;
}

std::shared_ptr<SimulatedCentral> SimulatedCentral::demo(asio::any_io_executor executor,
                                                         const std::vector<std::string>& names) {
  auto central = std::make_shared<SimulatedCentral>(std::move(executor));
  central->lively_ = true;
  int n = 0;
  for (const auto& name : names) {
    ++n;
    char address[18];
    std::snprintf(address, sizeof address, "C0:FF:EE:00:00:%02X", n);
    // The first device gets an address ending in 01, an RSSI of -43 and a battery level of 67;
    // levels stay within 60 to 99 and wrap, so the sixth has 62.
    central->add_device({address, name, -40 - 3 * n});
    central->devices_.back()->battery_level = static_cast<std::uint8_t>(60 + (n * 7) % 40);
  }
  return central;
}

void SimulatedCentral::add_device(SimDeviceScript script) {
  devices_.push_back(std::make_shared<Device>(std::move(script), executor_));
}

void SimulatedCentral::add_adapter(std::string name, std::optional<int> max_links) {
  adapters_.push_back({std::move(name), 0, max_links});
}

std::vector<AdapterStatus> SimulatedCentral::adapters() const {
  // Counted afresh on a copy, so the stored entries keep zero links. A device counts once, however
  // many of its links are up.
  auto out = adapters_;
  for (auto& adapter : out) {
    for (const auto& device : devices_) {
      if (device->script.adapter == adapter.name && is_connected(device->script.address)) {
        ++adapter.links;
      }
    }
  }
  return out;
}

// An unknown address throws, and so does every method that looks a device up through here. With a
// duplicate address, the device added first answers.
std::shared_ptr<SimulatedCentral::Device> SimulatedCentral::find(const std::string& address) const {
  for (const auto& device : devices_) {
    if (device->script.address == address) return device;
  }
  throw std::out_of_range("no simulated device " + address);
}

// The reference is to the live script that existing links read too, and it stays valid when more
// devices are added, since each is held by pointer.
SimDeviceScript& SimulatedCentral::script(const std::string& address) {
  return find(address)->script;
}

void SimulatedCentral::notify(const std::string& address, Bytes data) {
  for (const auto& weak : find(address)->links) {
    if (auto link = weak.lock()) link->deliver(data);
  }
}

void SimulatedCentral::drop_links(const std::string& address) {
  for (const auto& weak : find(address)->links) {
    // Loss handlers are only posted here, so none of them can change the list while it is walked.
    if (auto link = weak.lock()) link->drop();
  }
}

void SimulatedCentral::fail_scans(int count, std::string error, bool as_ble_error) {
  // Replaces what is left of an earlier count; 0 lets scans succeed again.
  failing_scans_ = count;
  scan_error_ = std::move(error);
  scan_error_is_ble_ = as_ble_error;
}

bool SimulatedCentral::is_connected(const std::string& address) const {
  for (const auto& weak : find(address)->links) {
    if (auto link = weak.lock(); link && link->is_connected()) return true;
  }
  return false;
}

std::vector<Clock::time_point> SimulatedCentral::connect_attempts(
    const std::string& address) const {
  return find(address)->connects;
}

std::vector<Bytes> SimulatedCentral::writes(const std::string& address) const {
  const auto& kept = find(address)->writes;
  return {kept.begin(), kept.end()};
}

asio::awaitable<std::vector<BleDevice>> SimulatedCentral::scan(std::chrono::milliseconds duration,
                                                               bool with_advertisement_data) {
  ++scans_started_;
  // A failing scan throws at once, without waiting, and counts as started but not as ended.
  if (failing_scans_ > 0) {
    --failing_scans_;
    if (!scan_error_is_ble_) throw std::runtime_error(scan_error_);
    throw BleError(scan_error_);
  }
  Timer timer(executor_, duration);
  co_await timer.async_wait(asio::use_awaitable);
  ++scans_ended_;
  std::vector<BleDevice> seen;
  // Scripts are read after the wait, so a device that stops advertising during the scan is not
  // seen.
  for (const auto& device : devices_) {
    const auto& s = device->script;
    if (!s.advertising) continue;
    seen.push_back(
        {s.address, s.name, with_advertisement_data ? std::optional<int>(s.rssi) : std::nullopt});
  }
  co_return seen;
}

std::shared_ptr<BleLink> SimulatedCentral::make_link(const BleDevice& device,
                                                     LinkLossHandler on_loss) {
  // The device's list of links does not hold the new link until its connect succeeds.
  return std::make_shared<Link>(*this, find(device.address), std::move(on_loss));
}

void SimulatedCentral::react_to_write(const std::shared_ptr<Device>& device, const Bytes& payload) {
  if (payload.size() == 3 && payload[0] == 0xEE) {
    // The two bytes pass through as the count: EE 23 00 is answered by 01 00 23 00, which
    // decode_notification reads as 35 hundredths of a second.
    notify(device->script.address, {0x01, 0x00, payload[1], payload[2]});
  } else if (payload == BATTERY_REQ_BYTES) {
    notify(device->script.address, {0x21, 0x00, device->battery_level, 0x01});
  } else if (payload == POWER_OFF_BYTES) {
    // Off until the daemon restarts: no more advertising, and the link goes soon after.
    device->script.advertising = false;
    device->touch_timer.cancel();
    // The handler holds the timer too, as nothing else keeps it alive until it fires.
    auto timer = std::make_shared<Timer>(executor_, std::chrono::milliseconds(500));
    timer->async_wait([this, alive = alive_, device, timer](boost::system::error_code ec) {
      if (!ec && *alive) drop_links(device->script.address);
    });
  }
}

// Each touch arms the next. Setting the expiry cancels a wait still pending, so subscribing again
// restarts the chain instead of adding a second one.
void SimulatedCentral::schedule_touch(const std::shared_ptr<Device>& device) {
  std::uniform_int_distribution<int> pause_ms(1000, 4000);
  device->touch_timer.expires_after(std::chrono::milliseconds(pause_ms(random_)));
  device->touch_timer.async_wait(
      [this, weak = std::weak_ptr<Device>(device)](boost::system::error_code ec) {
        const auto device = weak.lock();
        // The chain ends when no link is up; the next start_notify() begins it anew.
        if (ec || !device || !is_connected(device->script.address)) return;
        // A plausible reaction time: 0.25 to 1.5 s, in hundredths.
        const int count = std::uniform_int_distribution<int>(25, 150)(random_);
        // Low byte first: 150 goes out as 01 00 96 00. The leading 0x01 keeps it from being read
        // as a battery report.
        notify(device->script.address, {0x01, 0x00, static_cast<std::uint8_t>(count & 0xff),
                                        static_cast<std::uint8_t>(count >> 8)});
        schedule_touch(device);
      });
}

}  // namespace talviq
