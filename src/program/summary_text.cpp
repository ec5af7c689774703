/*
 * Turns summary fields into one JSON object or into plain lines, keeping their order; only the
 * JSON form escapes the text.
 */
#include "program/summary_text.hpp"

#include <string_view>

#include "input/one_line_name.hpp"

namespace {

void append_json_string(std::string& out, std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t character = 0;
    const std::size_t length =
        byte >= 0x80 ? gronfel_detail::one_line_detail::utf8_sequence(text.substr(i), character)
                     : 1;
    // A whole UTF-8 sequence is copied as it stands; the loop's own step accounts for its last
    // byte.
    if (length > 1) {
      out.append(text, i, length);
      i += length - 1;
    } else if (byte == '"' || byte == '\\') {
      out.append(1, '\\').append(1, static_cast<char>(byte));
    } else if (byte < 0x20 || byte >= 0x80) {
      out.append("\\u00").append(1, digits[byte >> 4]).append(1, digits[byte & 0xf]);
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
}

}  // namespace

std::string summary_json(const summary_fields& fields) {
  std::string json = "{";
  for (const auto& [name, text] : fields) {
    if (json.size() > 1) json += ", ";
    append_json_string(json, name);
    json += ": ";
    append_json_string(json, text);
  }
  return json + "}";
}

std::string summary_plain(const summary_fields& fields) {
  std::string out;
  for (const auto& [name, text] : fields) {
    if (text.empty()) continue;
    out.append(name).append(": ");
    for (std::size_t start = 0; start < text.size();) {
      // Without a further line feed the end is the text's size, and the next start lies past it,
      // which ends the loop. A trailing line feed therefore adds no empty line.
      const std::size_t end = std::min(text.find('\n', start), text.size());
      if (start > 0) out += "\n  ";
      out.append(text, start, end - start);
      start = end + 1;
    }
    out += '\n';
  }
  return out;
}
