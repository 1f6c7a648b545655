#include "daemon/ble/device_protocol.hpp"

namespace talviq {

std::optional<int> extract_number(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  // The last run of ASCII digits decides: it ends in 10, 11 or 12, or in a digit 1–9.
  const std::string_view text = *name;
  std::size_t end = text.size();
  while (end > 0 && !(text[end - 1] >= '0' && text[end - 1] <= '9'))
    --end;
  if (end == 0) return std::nullopt;
  const int last = text[end - 1] - '0';
  if (end >= 2 && text[end - 2] == '1' && last <= 2) return 10 + last;
  if (last == 0) return std::nullopt;
  return last;
}

bool has_device_prefix(std::string_view name) {
  return name.starts_with(DEVICE_NAME_PREFIX);
}

std::optional<std::variant<BatteryReport, Touch>> decode_notification(
    std::span<const std::uint8_t> data) {
  if (data.size() != 4) return std::nullopt;
  if (data[0] == 0x21 && data[3] == 0x01) return BatteryReport{data[2]};
  // Multiplied by the double 0.01, not divided by 100: 35 gives 0.35000000000000003.
  const int count = data[2] + 256 * data[3];
  return Touch{count * 0.01};
}

}  // namespace talviq
