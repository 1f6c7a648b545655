// Whether a refused LE connect means that the adapter has no free link for one more device.
#pragma once

#include <string_view>

namespace talviq {

enum class LinkRefusal {
  other,         // any other failure: the device, the radio, BlueZ itself
  no_free_link,  // the controller's link table is full
  // The kernel gave up on a connect it had started: what a full controller that takes the
  // request and never completes it looks like, but also a device out of reach or a busy radio.
  maybe_no_free_link,
};

// From the D-Bus error of Device1.Connect: its name and its message.
LinkRefusal classify_link_refusal(std::string_view error_name, std::string_view message);

}  // namespace talviq
