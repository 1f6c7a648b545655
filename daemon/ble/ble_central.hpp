// Our interface to the platform's Bluetooth LE central. Notices and notifications arrive on
// the daemon loop; every failure is a BleError whose text a person can act on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talviq {

class BleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A device as a scan reported it; the central finds it again by its address.
struct BleDevice {
  std::string address;
  std::optional<std::string> name;  // the advertised name, when it had one
  std::optional<int> rssi;          // dBm, only from scans with advertisement data
};

// A connect that no adapter can take now: every one that hears the device holds as many links
// as it can. The daemon waits for a free slot rather than calling this a failure of the device.
class BleNoFreeLink : public BleError {
 public:
  using BleError::BleError;
};

// One adapter in use: the links it holds (ours and any other program's) and how many it can
// hold, when that is known (set in the settings file, or learned from its first refusal).
struct AdapterStatus {
  std::string name;
  int links = 0;
  std::optional<int> max_links;
};

// "hci0 5/5 · hci1 3/?": links and slots of each adapter, "?" while its slots are unknown.
std::string slots_text(const std::vector<AdapterStatus>& adapters);

using Bytes = std::vector<std::uint8_t>;
using NotifyHandler = std::function<void(std::span<const std::uint8_t>)>;
using LinkLossHandler = std::function<void()>;

// One link to one device.
class BleLink {
 public:
  virtual ~BleLink() = default;
  virtual boost::asio::awaitable<void> connect(std::chrono::milliseconds timeout) = 0;
  virtual boost::asio::awaitable<void> start_notify(std::string_view characteristic_uuid,
                                                    NotifyHandler handler) = 0;
  virtual boost::asio::awaitable<void> write_without_response(std::string_view characteristic_uuid,
                                                              Bytes payload) = 0;
  // Ends the link; the link-loss notice follows as for any other loss.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  virtual bool is_connected() const = 0;
  // Lets go of the link without ending it, for another handle to the same device that carries
  // on with it (a platform keeps one link per device, however many handles ask for it): no
  // notice or notification any more, and is_connected false from now on.
  virtual void release() = 0;
  // The adapter the link goes through ("hci1"), empty when the platform names none.
  virtual std::string adapter() const { return {}; }
};

class BleCentral {
 public:
  virtual ~BleCentral() = default;

  // The devices seen during `duration`, in the order they were first seen. Scans may overlap.
  // A kelo device that the platform holds linked for no link of this central (a run of ours
  // ended without disconnecting it) does not advertise; it counts as seen all the same, after
  // the others.
  virtual boost::asio::awaitable<std::vector<BleDevice>> scan(std::chrono::milliseconds duration,
                                                              bool with_advertisement_data) = 0;

  // A link handle for a scanned device; `on_loss` fires on the loop when the link goes down
  // after having been up, also after a disconnect we asked for. It fires at most once, and
  // the link lets go of it then (it may hold its owner alive until then).
  virtual std::shared_ptr<BleLink> make_link(const BleDevice& device, LinkLossHandler on_loss) = 0;

  // The adapters in use, by name; empty for a central that has no adapters to tell of.
  virtual std::vector<AdapterStatus> adapters() const { return {}; }

  // For each device, in order, whether a connect could be asked for now: some adapter that
  // heard it has a free link slot once each device before it in the list has taken one.
  virtual std::vector<bool> has_free_links(const std::vector<BleDevice>& devices) const {
    return std::vector<bool>(devices.size(), true);
  }

  // For a run that ends: the central finishes what it still has to (a discovery session),
  // then delivers no notice or notification any more, not even one already on its way, and
  // leaves the loop nothing to wait for. Scans and connects fail from then on.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace talviq
