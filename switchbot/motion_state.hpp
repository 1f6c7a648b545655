// The motion poller's published record, always handed out as a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire_json.hpp"

namespace talviq {

struct MotionState {
  bool detected = false;
  std::int64_t last_motion_ts = 0;
  std::int64_t last_motion_rising_ts = 0;
  std::int64_t last_poll_ts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  Json battery;  // the sensor's value as reported, null when unknown
  bool enabled = false;
  // Present from the first successful poll on.
  std::optional<std::vector<std::string>> last_body_keys;
  Json device_type;
  Json move_detected_raw;

  // Members in the record's order; the last three only after the first successful poll.
  Json to_json() const;
  bool operator==(const MotionState&) const = default;
};

}  // namespace talviq
