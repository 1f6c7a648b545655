/*
 * Turns the motion record into a JSON object, with absent texts written as null so that their keys
 * are still present.
 */
#include "switchbot/motion_state.hpp"

namespace talviq {
namespace {

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json MotionState::to_json() const {
  Json out = Json::object();
  out["detected"] = detected;
  out["last_motion_ts"] = last_motion_ts;
  out["last_motion_rising_ts"] = last_motion_rising_ts;
  out["last_poll_ts"] = last_poll_ts;
  out["last_error"] = text_or_null(last_error);
  out["device_id"] = text_or_null(device_id);
  out["device_name"] = text_or_null(device_name);
  out["battery"] = battery;
  out["enabled"] = enabled;
  // Stands for all three: the poller's apply() sets them together under one lock, so a record has
  // all or none.
  if (last_body_keys) {
    out["last_body_keys"] = *last_body_keys;
    out["device_type"] = device_type;
    out["move_detected_raw"] = move_detected_raw;
  }
  return out;
}

}  // namespace talviq
