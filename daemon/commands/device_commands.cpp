/*
 * Turns the JSON messages of bridge clients into calls on the hub and its devices. Members are
 * checked before they are used: a missing number or address can end a command without a reply,
 * while an unusable byte list or scan duration throws. Loops over devices walk the copy made by
 * entries(), because the registry may change while a write is suspended. Acknowledgements go out
 * after the work has been awaited, and only to the client that asked.
 */
#include "daemon/commands/device_commands.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "core/events.hpp"
#include "core/text_util.hpp"
#include "daemon/ble/device_protocol.hpp"
#include "daemon/ble_manager.hpp"
#include "daemon/device/connected_device.hpp"

namespace talviq {

namespace asio = boost::asio;

namespace {

// A number written without fraction or exponent: 3, not 3.0.
std::optional<int> json_integer(const Json* value) {
  if (value != nullptr && is_whole_number(*value)) return -1;  // 2^64 and beyond
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // An integer too large for a device or a byte becomes -1 rather than nothing: 5000 gives -1.
    // Callers rely on the difference, as battery_request takes "no integer" to mean all devices.
    return n <= 1000 ? std::optional<int>(static_cast<int>(n)) : std::optional<int>(-1);
  }
  const auto n = value->get<std::int64_t>();
  return n >= -1000 && n <= 1000 ? static_cast<int>(n) : -1;  // far outside 1–12 either way
}

// The device a `write` names: 3 and 3.0 both select device 3.
std::shared_ptr<ConnectedDevice> device_for(BleManager& hub, const Json& number) {
  const auto number_value = json_number(number);
  if (!number_value) return nullptr;
  const double value = *number_value;
  // The range test must come before the cast, since converting a double such as 1e20 to int is
  // undefined. A fraction such as 3.5 fails the floor comparison, and so does NaN, which equals
  // nothing.
  if (value != std::floor(value) || value < 1 || value > 12) return nullptr;
  return hub.devices.find(static_cast<int>(value));
}

// Each element an integer 0–255, or the command fails (ending the client's connection).
Bytes to_bytes(const Json& list) {
  Bytes bytes;
  bytes.reserve(list.size());
  for (const auto& element : list) {
    const auto value = json_integer(&element);
    // Rejects the whole list on the first bad element, so no partial payload is ever returned. 300
    // arrives here as 300 and 5000 as -1; both fail.
    if (!value || *value < 0 || *value > 255) {
      throw std::invalid_argument("bytes must be integers from 0 to 255");
    }
    bytes.push_back(static_cast<std::uint8_t>(*value));
  }
  return bytes;
}

}  // namespace

asio::awaitable<void> cmd_write(CommandContext ctx) {
  const Json* number = json_member(ctx.message, "number");
  const Json* bytes = json_member(ctx.message, "bytes");
  if (number == nullptr || number->is_null() || bytes == nullptr || !bytes->is_array()) co_return;
  // The bytes are converted only once the device is found, so a bad list sent to an unknown number
  // is ignored instead of throwing. The local shared pointer keeps the device alive during the
  // write, even if the registry drops it.
  if (const auto device = device_for(ctx.hub, *number)) co_await device->write(to_bytes(*bytes));
}

asio::awaitable<void> cmd_broadcast(CommandContext ctx) {
  const Json* bytes = json_member(ctx.message, "bytes");
  if (bytes == nullptr || !bytes->is_array()) co_return;
  // Converted once before the loop, so a bad list throws before any device has been written to,
  // and even when no device is registered.
  const Bytes payload = to_bytes(*bytes);
  for (const auto& [number, device] : ctx.hub.devices.entries())
    co_await device->write(payload);
}

asio::awaitable<void> cmd_connect_known(CommandContext ctx) {
  co_await ctx.hub.start_active();
}

asio::awaitable<void> cmd_disconnect_all(CommandContext ctx) {
  co_await ctx.hub.stop_active(/*disconnect=*/true);
}

namespace {

// disconnect_one and power_off_one: a device number in, the operation's result acknowledged.
asio::awaitable<void> one_device_command(CommandContext ctx, const char* cmd,
                                         asio::awaitable<bool> (BleManager::*operation)(int)) {
  // A missing or non-integer number ends the command with no reply. An integer outside the
  // accepted span still reaches the operation, as -1, and its result is acknowledged.
  const auto number = json_integer(json_member(ctx.message, "number"));
  if (!number) co_return;
  const bool ok = co_await (ctx.hub.*operation)(*number);
  // Indexing the const message requires the key to exist, which the check above has established.
  // The client gets back the number it sent, not the reduced value: 5000 is echoed as 5000.
  const Json reply = events::ack_one_device(cmd, ctx.message["number"], ok);
  co_await ctx.reply(reply, TextMode::escaped);
}

}  // namespace

asio::awaitable<void> cmd_disconnect_one(CommandContext ctx) {
  // Not a coroutine itself: it hands back the helper's awaitable, which owns its own copy of the
  // context. The command name must outlive that coroutine, as a literal does.
  return one_device_command(ctx, "disconnect_one", &BleManager::disconnect_one);
}

asio::awaitable<void> cmd_power_off_one(CommandContext ctx) {
  return one_device_command(ctx, "power_off_one", &BleManager::power_off_one);
}

asio::awaitable<void> cmd_power_off_all(CommandContext ctx) {
  const PowerOffResults results = co_await ctx.hub.power_off_all();
  const Json reply = events::ack_power_off_all(to_json(results));
  co_await ctx.reply(reply, TextMode::escaped);
}

asio::awaitable<void> cmd_battery_request(CommandContext ctx) {
  const Json* number = json_member(ctx.message, "number");
  // An integer selects one device, and an unknown one such as 99 writes to none. A missing or
  // non-integer value, such as a string, asks every device.
  if (const auto n = json_integer(number)) {
    if (const auto device = ctx.hub.devices.find(*n)) co_await device->write(BATTERY_REQ_BYTES);
  } else {
    for (const auto& [_, device] : ctx.hub.devices.entries()) {
      co_await device->write(BATTERY_REQ_BYTES);
    }
  }
  // Acknowledges the request, not the writes: their results are dropped, and the reply is sent
  // even if no device was found. An absent number is echoed as null.
  const Json reply = events::ack_battery_request(number ? *number : Json(nullptr));
  co_await ctx.reply(reply, TextMode::escaped);
}

std::optional<double> pair_scan_seconds(const Json* duration) {
  if (!json_truthy(duration)) return std::nullopt;  // absent, null, 0, false, ""
  double seconds = 0;
  if (duration->is_boolean()) {
    seconds = 1.0;
  } else if (const auto number = json_number(*duration)) {
    seconds = *number;

  } else if (duration->is_string()) {
    std::string text = trim_space(duration->get<std::string>());
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars accepts a minus sign but no leading plus, so "+5" has to be stepped past its sign
    // to read as 5.
    if (first != last && *first == '+') ++first;
    const auto [end, error] = std::from_chars(first, last, seconds);
    if (error == std::errc::result_out_of_range && end == last) return std::nullopt;  // 1e400
    // Requiring the parse to reach the end rejects trailing text such as "5s". A string of blanks
    // is truthy but trims to nothing, so it throws here instead of giving the default.
    if (text.empty() || error != std::errc() || end != last) {
      throw std::invalid_argument("duration is not a number of seconds");
    }
  } else {
    throw std::invalid_argument("duration is not a number of seconds");
  }
  // A scan must end: negative, NaN and infinite times fall back to the default, and no page
  // needs a pairing scan of more than a minute (a longer one only ties up its client).
  if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  // 90 becomes 60, while 2.5 stays 2.5.
  return std::min(seconds, kLongestPairScanSeconds);
}

asio::awaitable<void> cmd_scan_pair(CommandContext ctx) {
  const auto seconds = pair_scan_seconds(json_member(ctx.message, "duration"));
  std::optional<std::chrono::milliseconds> duration;
  if (seconds) {
    // The one-minute cap keeps this conversion within range; 2.5 seconds becomes 2500 ms. With no
    // usable time the optional stays empty and the hub picks the duration.
    duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(*seconds));
  }
  const auto candidates = co_await ctx.hub.scan_pair_candidates(duration);
  Json list = Json::array();
  for (const auto& candidate : candidates)
    list.push_back(candidate.to_json());
  const Json reply = events::pair_candidates(std::move(list));
  co_await ctx.reply(reply, TextMode::escaped);
}

asio::awaitable<void> cmd_pair_connect(CommandContext ctx) {
  const Json* address = json_member(ctx.message, "address");
  // The type test must come first, because get_ref throws on a value that is not a string.
  if (address == nullptr || !address->is_string() ||
      address->get_ref<const std::string&>().empty()) {
    co_return;
  }
  const PairResult result = co_await ctx.hub.pair_connect(address->get<std::string>());
  co_await ctx.reply(result.to_json(), TextMode::as_is);
}

}  // namespace talviq
