// One Bluetooth LE link to one kelo device.
#pragma once

#include <string>

namespace talviq {

// Holds one device's number, name and address, set at construction and then only readable. The
// name and address accessors return references, which must not outlive the object.
class ConnectedDevice {
 public:
  ConnectedDevice(int number, std::string name, std::string address)
      : number_(number), name_(std::move(name)), address_(std::move(address)) {}

  int number() const { return number_; }
  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  bool is_connected() const { return connected_; }

 private:
  int number_;
  std::string name_;
  std::string address_;
  bool connected_ = false;
};

}  // namespace talviq
