// JSON text as the bridge and the configuration file write it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talviq {

// Keeps member order and tells 3 from 3.0, both of which the wire format depends on.
using Json = nlohmann::ordered_json;

enum class TextMode {
  as_is,    // non-ASCII characters go out as UTF-8
  escaped,  // everything outside U+0020..U+007E goes out as \uXXXX
};

// One line, ", " and ": " separators: the form of every message on the bridge.
std::string to_wire(const Json& value, TextMode mode);
void append_wire(std::string& out, const Json& value, TextMode mode);

// The configuration file's form: two blanks per level, one member per line, no final newline.
std::string to_config_text(const Json& value, std::string_view newline = "\n");

// Shortest text that reads back to the same double, always with a point or an exponent
// (1.0, 0.35000000000000003, 1e+16, 1e-05). Non-finite values have no JSON form: "null".
std::string format_double(double value);
void append_double(std::string& out, double value);

// Far deeper than any page's message, and shallow enough that the recursive writer fits in
// a thread stack of 1 MiB (the smallest a daemon loop may run on), sanitizers included.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON text. Nothing on invalid JSON, on a leading byte-order mark and on
// nesting deeper than max_depth (deep nesting would otherwise cost stack in every writer).
std::optional<Json> try_parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// As try_parse_json, but builds only the members of a top-level object that `members` names:
// the rest of the text is checked, not built, and a top-level list comes back empty. A message
// then costs memory for what its reader uses, whatever else it holds.
std::optional<Json> try_parse_members(std::string_view text,
                                      std::span<const std::string_view> members,
                                      int max_depth = kMaxJsonDepth);

// An integer written with more digits than 64 bits hold (2^64, -2^63 - 1, ...). It stays an
// integer: it is written back exactly as it came, is truthy, and is far outside any range the
// bridge accepts. Held as a binary value of a subtype of ours.
Json whole_number(std::string_view digits);
bool is_whole_number(const Json& value);

// The value of any JSON number, whole numbers too; nothing for other kinds.
std::optional<double> json_number(const Json& value);

// The member of an object, or nullptr when it has none (or is no object).

const Json* json_member(const Json& object, const char* key);

// The truth of a loose JSON value: present and not null, false, 0, "", [] or {}.
bool json_truthy(const Json* value);
inline bool json_truthy(const Json& value) {
  return json_truthy(&value);
}

}  // namespace talviq
