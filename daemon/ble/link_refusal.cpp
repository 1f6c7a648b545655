#include "daemon/ble/link_refusal.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace talviq {

namespace {

// How a refused LE connect reaches us. The controller answers with an HCI status; the kernel
// turns it into an errno (bt_to_errno, net/bluetooth/lib.c); bluetoothd replies to Connect with
// org.bluez.Error.Failed and, since BlueZ 5.62, a name for that errno (btd_error_le_errno,
// src/error.c: ERR_LE_CONN_*), before that strerror()'s text. Some builds pass the controller's
// own words through. The statuses that mean a full link table:
//   0x09 Connection Limit Exceeded, 0x0a Synchronous Connection Limit Exceeded → EMLINK
//        "le-connection-concurrent-connection-limit", "Too many links"
//   0x0d Connection Rejected due to Limited Resources (0x0e, 0x0f alike) → ECONNREFUSED
//        "le-connection-refused", "Connection refused"
//   0x07 Memory Capacity Exceeded → ENOMEM
//        "le-connection-memory-allocation", "Cannot allocate memory"
// And the ambiguous one: the kernel cancels an LE connect that did not complete in its time
// (0x16 Connection Terminated by Local Host → ECONNABORTED), "le-connection-abort-by-local",
// "Software caused connection abort". A full CSR or Broadcom controller often answers so, and
// so does a device that has gone quiet or a radio drowned by interference.
// Not among them: "le-connection-busy" (EBUSY, 0x0c Command Disallowed), which older kernels
// answer while another LE connect of the adapter is under way.
struct Wording {
  std::string_view text;
  LinkRefusal kind;
};

constexpr Wording kWordings[] = {
    {"le-connection-concurrent-connection-limit", LinkRefusal::no_free_link},
    {"le-connection-refused", LinkRefusal::no_free_link},
    {"le-connection-memory-allocation", LinkRefusal::no_free_link},
    {"too many links", LinkRefusal::no_free_link},
    {"connection refused", LinkRefusal::no_free_link},
    {"cannot allocate memory", LinkRefusal::no_free_link},
    {"connection limit exceeded", LinkRefusal::no_free_link},
    {"limited resources", LinkRefusal::no_free_link},
    {"memory capacity exceeded", LinkRefusal::no_free_link},
    {"le-connection-abort-by-local", LinkRefusal::maybe_no_free_link},
    {"software caused connection abort", LinkRefusal::maybe_no_free_link},
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

LinkRefusal classify_link_refusal(std::string_view error_name, std::string_view message) {
  // Only bluetoothd's own failures: a bus time-out or a vanished service says nothing of links.
  if (!error_name.starts_with("org.bluez.Error.")) return LinkRefusal::other;
  const std::string text = lower(message);
  for (const auto& wording : kWordings) {
    if (text.find(wording.text) != std::string::npos) return wording.kind;
  }
  return LinkRefusal::other;
}

}  // namespace talviq
