// The hub's map from device number to device link, in the order numbers entered it.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "daemon/device/connected_device.hpp"

namespace talviq {

class DeviceRegistry {
 public:
  using Entry = std::pair<int, std::shared_ptr<ConnectedDevice>>;

  // Called after every change of the entries.
  std::function<void()> changed;

  std::shared_ptr<ConnectedDevice> find(int number) const {
    for (const auto& [n, device] : entries_) {
      if (n == number) return device;
    }
    return nullptr;
  }

  // Replacing keeps the number's place; a new number goes to the end.
  void put(int number, std::shared_ptr<ConnectedDevice> device) {
    for (auto& [n, existing] : entries_) {
      if (n == number) {
        existing = std::move(device);
        tell();
        return;
      }
    }
    entries_.emplace_back(number, std::move(device));
    tell();
  }

  bool erase(int number) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == number) {
        entries_.erase(it);
        tell();
        return true;
      }
    }
    return false;
  }

  void clear() {
    entries_.clear();
    tell();
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // A copy, for loops that suspend while the registry may change.
  std::vector<Entry> entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  void tell() const {
    if (changed) changed();
  }

  std::vector<Entry> entries_;  // at most twelve: a vector beats a map
};

}  // namespace talviq
