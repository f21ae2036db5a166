/*
 * Makes a name fit to display in two passes over its bytes. The first looks for a control
 * character or malformed UTF-8, and a name with neither is returned as it is. Otherwise the second
 * pass builds the escaped form. Both step with the same decoder, so they agree on where each
 * character ends.
 */
#include "base/printable_name.h"

#include <cstdint>

namespace {

// The length of the valid UTF-8 sequence at text[at], 0 if none starts there.
std::size_t sequence_length(std::string_view text, std::size_t at, uint32_t* code) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  std::size_t length = 0;
  uint32_t value = 0, least = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  // C0 and C1 could only begin overlong forms, and leads above F4 only codes past 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, value = lead & 0x1F, least = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, value = lead & 0x0F, least = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, value = lead & 0x07, least = 0x10000;
  else return 0;
  // Cannot wrap, as both callers keep at below the size.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = value << 6 | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms and surrogates: E0 80 80 decodes to 0, below the least 0x800.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

bool is_control(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Always three digits, so a digit that follows in the name cannot join the escape; 0x9B gives
// \233.
void put_octal(std::string& out, uint8_t byte) {
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

bool needs_escaping(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    uint32_t code = 0;
    const std::size_t length = sequence_length(name, at, &code);
    if (length == 0 || is_control(code)) return true;
    at += length;
  }
  return false;
}

}  // namespace

std::string printable_name(std::string_view name) {
  if (!needs_escaping(name)) return std::string(name);
  std::string out;
  out.reserve(name.size() + 16);
  for (std::size_t at = 0; at < name.size();) {
    uint32_t code = 0;
    const std::size_t length = sequence_length(name, at, &code);
    if (length == 0) {
      put_octal(out, static_cast<uint8_t>(name[at]));
      // Skips one byte only, so a valid character right after a bad byte is still recognised.
      ++at;
      continue;
    }
    if (!is_control(code)) {
      if (code == '\\') out += '\\';
      out.append(name.substr(at, length));
      at += length;
      continue;
    }
    switch (code) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        // A C1 code takes two bytes: U+009B is C2 9B, written \302\233.
        for (std::size_t i = 0; i < length; ++i) put_octal(out, static_cast<uint8_t>(name[at + i]));
    }
    at += length;
  }
  return out;
}
