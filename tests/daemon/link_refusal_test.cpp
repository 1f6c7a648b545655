/*
 * Checks how an error name and message from BlueZ are sorted into a full link table, a possible
 * one, or some other failure.
 */
#include "daemon/ble/link_refusal.hpp"

#include <gtest/gtest.h>

namespace talviq {
namespace {

TEST(LinkRefusal, BlueZsWordsForAFullLinkTableAreTold) {
  struct Case {
    const char* name;
    const char* message;
    LinkRefusal expected;
  };
  // The name counts as well as the message: "Connection refused" means no free link under
  // org.bluez.Error.Failed, but is an ordinary failure under the D-Bus NoReply name. Added text
  // such as "(111)" must not prevent a match. A local abort has other causes too, so it is rated
  // as maybe, while an abort by the remote side says nothing about free links.
  const Case cases[] = {
      // BlueZ 5.62 and later
      {"org.bluez.Error.Failed", "le-connection-concurrent-connection-limit",
       LinkRefusal::no_free_link},
      {"org.bluez.Error.Failed", "le-connection-refused", LinkRefusal::no_free_link},
      {"org.bluez.Error.Failed", "le-connection-memory-allocation", LinkRefusal::no_free_link},
      {"org.bluez.Error.Failed", "le-connection-abort-by-local", LinkRefusal::maybe_no_free_link},
      // older BlueZ: strerror's text; and a controller's own words
      {"org.bluez.Error.Failed", "Too many links", LinkRefusal::no_free_link},
      {"org.bluez.Error.Failed", "Connection refused (111)", LinkRefusal::no_free_link},
      {"org.bluez.Error.Failed", "Software caused connection abort",
       LinkRefusal::maybe_no_free_link},
      {"org.bluez.Error.Failed", "Connection rejected due to limited resources (0x0d)",
       LinkRefusal::no_free_link},
      // other failures
      {"org.bluez.Error.Failed", "le-connection-abort-by-remote", LinkRefusal::other},
      {"org.bluez.Error.Failed", "le-connection-busy", LinkRefusal::other},
      {"org.bluez.Error.Failed", "le-connection-timeout", LinkRefusal::other},
      {"org.bluez.Error.InProgress", "In Progress", LinkRefusal::other},
      {"org.freedesktop.DBus.Error.NoReply", "Connection refused", LinkRefusal::other},
  };
  // The failure text shows the name and message, since the loop would otherwise not tell which row
  // was wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_link_refusal(c.name, c.message), c.expected) << c.name << " " << c.message;
  }
}

}  // namespace
}  // namespace talviq
