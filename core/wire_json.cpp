#include "core/wire_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/text_util.hpp"

namespace talviq {
namespace {

// Writes the low 16 bits only, so a code point above 0xFFFF has to be split into two units by the
// caller.
void append_u_escape(std::string& out, std::uint32_t unit) {
  const char buf[6] = {'\\',
                       'u',
                       kHexLower[(unit >> 12) & 0xF],
                       kHexLower[(unit >> 8) & 0xF],
                       kHexLower[(unit >> 4) & 0xF],
                       kHexLower[unit & 0xF]};
  out.append(buf, sizeof buf);
}

// The two-character escape of an ASCII character, or nothing.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return {};
  }
}

// One character that is not plain printable ASCII; returns its length in `s`.
std::size_t append_special(std::string& out, std::string_view s, std::size_t i, TextMode mode) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // Quotes and backslashes are escaped here in both modes; an empty result means the character has
  // no short form.
  if (const auto escape = short_escape(c); !escape.empty()) {
    out += escape;
  } else if (c < 0x20 || (c == 0x7F && mode == TextMode::escaped)) {
    append_u_escape(out, c);
  } else if (c == 0x7F) {
    out.push_back(static_cast<char>(c));
  } else {
    // Ill-formed input reads as U+FFFD, so a name from a device can never put invalid UTF-8
    // into a text frame.
    const Utf8Char ch = decode_utf8(s, i);
    if (mode == TextMode::escaped) {
      if (ch.code_point >= 0x10000) {
        const std::uint32_t v = ch.code_point - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, ch.code_point);
      }
    } else if (!ch.valid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + i, ch.length);
    }
    // An ill-formed sequence has length 1, so each bad byte gets its own U+FFFD and decoding
    // resumes at the next byte.
    return ch.length;
  }
  return 1;
}

void append_string(std::string& out, std::string_view s, TextMode mode) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII is the common case: copy runs of it at once.
    std::size_t run = i;
    while (run < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    // append_special consumes at least one byte, which is what keeps this loop moving when the run
    // is empty.
    if (i < s.size()) i += append_special(out, s, i, mode);
  }
  out.push_back('"');
}

void append_integer(std::string& out, auto value) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room and its error code is not looked at.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Passed unchanged through the whole recursion. `newline` is a view, so its text must outlive the
// write.
struct Layout {
  TextMode mode;
  std::string_view newline;  // empty: one line
  int indent = 0;
};

void append_value(std::string& out, const Json& value, const Layout& layout, int depth);

void append_break(std::string& out, const Layout& layout, int depth) {
  out.append(layout.newline);
  out.append(static_cast<std::size_t>(layout.indent * depth), ' ');
}

// An array or an object: on one line, or one element per line in the file's layout.
void append_container(std::string& out, const Json& value, const Layout& layout, int depth) {
  const bool is_object = value.is_object();
  const char open = is_object ? '{' : '[';
  const char close = is_object ? '}' : ']';
  out.push_back(open);
  // An empty container stays {} or [] in the indented layout too, with no line break inside.
  if (value.empty()) {
    out.push_back(close);
    return;
  }
  const bool one_line = layout.newline.empty();
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // In the indented layout a line break follows the comma, so a blank here would be left at the
    // end of the line.
    if (!first) out += one_line ? ", " : ",";
    first = false;
    if (!one_line) append_break(out, layout, depth + 1);
    if (is_object) {
      append_string(out, it.key(), layout.mode);
      out += ": ";
    }
    append_value(out, *it, layout, depth + 1);
  }
  // The closing bracket goes back to the container's own depth, one level less than its elements.
  if (!one_line) append_break(out, layout, depth);
  out.push_back(close);
}

// Recursion goes as deep as the value does. try_parse_json bounds that for parsed values; a value
// built in code gets no depth check here.
void append_value(std::string& out, const Json& value, const Layout& layout, int depth) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::binary:
      // The stored digits go out without quotes, as a number. Other binary values have no JSON
      // form and become null.
      if (is_whole_number(value)) {
        const auto& digits = value.get_binary();
        out.append(digits.begin(), digits.end());
      } else {
        out += "null";
      }
      return;

    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), layout.mode);
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      append_container(out, value, layout, depth);
      return;
  }
}

// Nesting depth of a JSON text, counted without parsing; strings are skipped.
bool nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, "[[1]]" passes and "[[[" fails at its third bracket. Unbalanced closers
      // are not reported here; the parser refuses such text afterwards.
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

namespace {

// A finite double as its shortest round-trip decimal digits d1 d2 d3 … and the power of ten
// of d1.
struct Decimal {
  bool negative = false;
  char digits[20] = {};
  int count = 0;
  int exponent = 0;
};

// Takes finite values only, because the text of infinity or NaN has no 'e' to find. 0.000015 is
// printed as 1.5e-05 and becomes digits "15", count 2, exponent -5; zero becomes digit "0" with
// exponent 0.
Decimal to_decimal(double value) {
  char buf[40];  // "-d.ddde-XXX" at most
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  Decimal decimal;
  decimal.negative = sci.front() == '-';
  const std::size_t e_pos = sci.find('e');
  for (std::size_t k = decimal.negative ? 1 : 0; k < e_pos; ++k) {
    if (sci[k] != '.') decimal.digits[decimal.count++] = sci[k];
  }
  // from_chars accepts a minus sign but no plus sign, so the plus is stepped over.
  const std::size_t exponent_at = e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0);
  std::from_chars(sci.data() + exponent_at, sci.data() + sci.size(), decimal.exponent);
  return decimal;
}

// 0.000123, 123.0, 1.5: always with a point.
void append_plain(std::string& out, const Decimal& d) {
  // The exponent places the point. Digits "123" with exponent -4 get three zeros after "0." and
  // give 0.000123; "12" with exponent 3 is padded with two zeros to 1200.0; "125" with exponent 1
  // is cut after two digits to 12.5.
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += digits;
  } else if (d.count <= d.exponent + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - d.count), '0');
    out += ".0";
  } else {
    const auto whole = static_cast<std::size_t>(d.exponent + 1);
    out += digits.substr(0, whole);
    out.push_back('.');
    out += digits.substr(whole);
  }
}

// 1e+16, 1.5e-05: at least two digits of exponent.
void append_exponent(std::string& out, const Decimal& d) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  // The sign is already written, so the magnitude is padded by itself: exponent -5 becomes e-05,
  // and 100 stays e+100.
  const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
  if (magnitude < 10) out.push_back('0');
  append_integer(out, magnitude);
}

}  // namespace

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The customary text: plain notation for exponents -4..15, exponent notation outside.
  const Decimal decimal = to_decimal(value);
  if (decimal.negative) out.push_back('-');
  // 1e15 still comes out as 1000000000000000.0, while 1e16 becomes 1e+16. At the small end 0.0001
  // stays plain and 0.00001 becomes 1e-05.
  if (decimal.exponent >= -4 && decimal.exponent < 16) {
    append_plain(out, decimal);
  } else {
    append_exponent(out, decimal);
  }
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

// Adds to what `out` already holds. The empty newline in the Layout is what selects the one-line
// form.
void append_wire(std::string& out, const Json& value, TextMode mode) {
  append_value(out, value, Layout{mode, {}, 0}, 0);
}

std::string to_wire(const Json& value, TextMode mode) {
  std::string out;
  out.reserve(128);
  append_wire(out, value, mode);
  return out;
}

std::string to_config_text(const Json& value, std::string_view newline) {
  std::string out;
  append_value(out, value, Layout{TextMode::as_is, newline, 2}, 0);
  return out;
}

namespace {

// Tells our stored digits from any other binary value; whole_number sets it and is_whole_number
// compares it.
constexpr std::uint64_t kWholeNumberSubtype = 0x7a1;

bool is_integer_literal(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The library's own parser, except that an integer too large for 64 bits stays the integer it
// was written as instead of becoming an approximate double.
class Parser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit Parser(Json& result) : json_sax_dom_parser(result, /*allow_exceptions_=*/false) {}

  // The library reports an integer that overflows 64 bits as a float, together with its source
  // text. 18446744073709551616 has only digits, so the text is kept and the rounded double
  // dropped; 1e30 has an 'e' and goes on as a double.
  bool number_float(double value, const std::string& text) {
    if (!is_integer_literal(text)) return json_sax_dom_parser::number_float(value, text);
    Json big = whole_number(text);
    return binary(big.get_binary());
  }
};

// The parser above, told to build only the named members of a top-level object. Whatever else
// the text holds is still read and checked, but never built: a member passed over, a list in
// place of the object (which comes back empty, so that it still reads as no object).
class MembersParser {
 public:
  MembersParser(Json& result, std::span<const std::string_view> members)
      : parser_(result), members_(members) {}

  bool is_errored() const { return parser_.is_errored(); }

  bool null() { return skipping() || parser_.null(); }
  bool boolean(bool value) { return skipping() || parser_.boolean(value); }
  bool number_integer(Json::number_integer_t value) {
    return skipping() || parser_.number_integer(value);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return skipping() || parser_.number_unsigned(value);
  }
  bool number_float(Json::number_float_t value, const std::string& text) {
    return skipping() || parser_.number_float(value, text);
  }
  bool string(std::string& value) { return skipping() || parser_.string(value); }
  bool binary(Json::binary_t& value) { return skipping() || parser_.binary(value); }

  bool start_object(std::size_t size) { return open() || parser_.start_object(size); }
  bool key(std::string& name) {
    if (skip_depth_ != 0) return true;
    if (depth_ == 1 && std::find(members_.begin(), members_.end(), name) == members_.end()) {
      skip_next_ = true;  // the value that follows is passed over
      return true;
    }
    return parser_.key(name);
  }
  bool end_object() { return close() || parser_.end_object(); }
  bool start_array(std::size_t size) {
    if (depth_ == 0) {  // a list where a command belongs: kept empty, its elements passed over
      ++depth_;
      skip_depth_ = depth_;
      return parser_.start_array(0) && parser_.end_array();
    }
    return open() || parser_.start_array(size);
  }
  bool end_array() { return close() || parser_.end_array(); }

  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) {
    return parser_.parse_error(position, token, e);
  }

 private:
  // A scalar: true when it is passed over.
  bool skipping() {
    if (skip_depth_ != 0) return true;
    return std::exchange(skip_next_, false);
  }
  // A container opens: true when it is passed over.
  bool open() {
    ++depth_;
    if (skip_depth_ == 0 && std::exchange(skip_next_, false)) skip_depth_ = depth_;
    return skip_depth_ != 0;
  }
  // A container closes: true when it was passed over.
  bool close() {
    const bool skipped = skip_depth_ != 0;
    if (skip_depth_ == depth_) skip_depth_ = 0;
    --depth_;
    return skipped;
  }

  Parser parser_;
  std::span<const std::string_view> members_;
  int depth_ = 0;
  int skip_depth_ = 0;  // the depth of the container passed over, 0 when building
  bool skip_next_ = false;
};

}  // namespace

// The characters are stored unchecked and later written out as they are, so the caller must pass a
// valid JSON integer.
Json whole_number(std::string_view digits) {
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kWholeNumberSubtype);
}

bool is_whole_number(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kWholeNumberSubtype;
}

// The result can be rounded: a double holds integers exactly only up to 2^53, so larger ones,
// stored digits included, may come back as a neighbour.
std::optional<double> json_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!is_whole_number(value)) return std::nullopt;
  const auto& digits = value.get_binary();
  return std::strtod(std::string(digits.begin(), digits.end()).c_str(), nullptr);
}

std::optional<Json> try_parse_json(std::string_view text, int max_depth) {
  // The library would skip a byte-order mark silently, so it has to be refused before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!nesting_within(text, max_depth)) return std::nullopt;
  Json value;
  Parser parser(value);
  // Strict parsing also refuses anything but white space after the value. When a key is repeated,
  // the member keeps its first place and takes the last value.
  const bool parsed = Json::sax_parse(text, &parser, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed || parser.is_errored()) return std::nullopt;
  return value;
}

std::optional<Json> try_parse_members(std::string_view text,
                                      std::span<const std::string_view> members, int max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!nesting_within(text, max_depth)) return std::nullopt;
  Json value;
  MembersParser parser(value, members);
  const bool parsed = Json::sax_parse(text, &parser, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed || parser.is_errored()) return std::nullopt;
  return value;
}

// The pointer refers into `object` and must not be used after members are added or removed, since
// ordered_json keeps them in a vector that may move them.
const Json* json_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts nullptr as false, so the result of json_member can be passed straight in.
bool json_truthy(const Json* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_integer:
      return value->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value->get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value->get<double>() != 0.0;
    case Json::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value->empty();
    case Json::value_t::binary:
      // A stored whole number has at least one digit, so it counts as true like any other nonzero
      // number.
      return !value->get_binary().empty();
  }
  return false;
}

}  // namespace talviq
