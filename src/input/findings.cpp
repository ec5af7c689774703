/*
 * Builds the wording of diagnostics from values the caller passes in: nothing here reads the
 * input, prints or decides whether to stop. Small helpers turn an element position, type code,
 * count or byte into a phrase, and the public functions join those phrases into one message. Keys,
 * element numbers and meanings are looked up in the marker table, so the wording follows that
 * table when it changes. The two warnings may return nothing, while the findings give text for
 * whatever they are passed.
 */
#include "input/findings.hpp"

#include "input/one_line_name.hpp"
#include "samples/sample_types.hpp"

namespace gronfel_detail {
namespace {

std::string key_of(element_position at) { return std::string(markers[at.slot].key); }

// "the element width (|CP element 5)".
std::string meaning_at(element_position at) {
  return std::string(at.meaning) + " (" + key_of(at) + " element " + std::to_string(at.index) + ")";
}

// The encoding of a type code the checks before found known.
const sample_type& known_type(std::int32_t code) { return *sample_type_of(code); }

// The lookup result is dereferenced unchecked, so the code must already have passed the known-code
// check; an unknown one belongs in type_code_finding.
std::string type_of_code(std::int32_t code) {
  return "type code " + std::to_string(code) + " (" + known_type(code).name + ")";
}

// The plural is a bare "s", so thing must be a regular noun: 0 gives "0 bytes", 1 gives "1 byte".
std::string count_text(std::uint64_t count, const char* thing) {
  return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

std::string bytes_text(std::uint64_t count) { return count_text(count, "byte"); }

// The high four bits pick the first digit and the low four the second: 74 gives 4 and 10, so
// "0x4a". The array has no terminating zero, hence the explicit length.
std::string hex_byte(unsigned char byte) {
  static const char digits[] = "0123456789abcdef";
  const char text[] = {'0', 'x', digits[byte >> 4], digits[byte & 0xf]};
  return std::string(text, sizeof text);
}

// Built during static initialisation, so the functions using it must not be called from another
// source file's static initialisers.
const std::string data_key(markers[data_slot].key);

}  // namespace

std::string element_label(element_position at) {
  return key_of(at) + " element " + std::to_string(at.index) + ", " + at.meaning;
}

// list_size counts only when the block was found, and any_key only when it was not.
std::string missing_element(element_position at, block_presence presence) {
  const std::size_t list_size = presence.list_size;
  if (!presence.block_found) {
    return "the file has no " + key_of(at) + " block" +
           (presence.any_key ? "" : ": is it a recording?");
  }
  // Sizes 0 and 1 leave early: the unsigned list_size - 1 below would wrap for 0, and 1 would read
  // "0 to 0". A size of 3 gives "0 to 2".
  if (list_size == 0) return "the " + key_of(at) + " block has no elements";
  if (list_size == 1) return "the " + key_of(at) + " block has element 0 only";
  return "the " + key_of(at) + " block has elements 0 to " + std::to_string(list_size - 1) +
         " only";
}

std::string scaling_finding(std::int32_t flag) {
  const std::string found = meaning_at(scaling_flag_element) + " is " + std::to_string(flag);
  // One key is printed for both numbers, which holds only while factor and offset sit in the same
  // block.
  std::string values = key_of(factor_element);
  values.insert(0, 1, '(');
  values += " elements " + std::to_string(factor_element.index) + " and " +
            std::to_string(offset_element.index) + ")";
  if (flag == 0) return found + ", no scaling, which needs factor 1 and offset 0 " + values;
  if (flag == 1) {
    return found + ", scaling on, which needs a factor other than 1 and an offset other than 0 " +
           values;
  }
  return found + "; known flags are 0 (no scaling) and 1 (scaling on)";
}

std::string type_code_finding(std::int32_t code) {
  return meaning_at(type_code_element) + " is " + std::to_string(code) + "; known codes are " +
         std::to_string(first_type_code) + " to " + std::to_string(last_type_code);
}

std::string width_finding(std::int32_t code, std::int32_t width) {
  return meaning_at(type_size_element) + " is " + std::to_string(width) + " bits; " +
         type_of_code(code) + " needs " + std::to_string(known_type(code).width);
}

// Quotient and remainder split the length: 10 bytes of a 4-byte type read as "2 samples" and "2
// bytes over".
std::string length_finding(std::uint64_t bytes, std::int32_t code) {
  const std::uint64_t size = known_type(code).size;
  return meaning_at(sample_bytes_element) + " are " + bytes_text(bytes) + ", which is " +
         count_text(bytes / size, "sample") + " of type code " + std::to_string(code) + " (" +
         known_type(code).name + ", " + std::to_string(size) + " bytes each) and " +
         bytes_text(bytes % size) + " over";
}

std::string not_ended_finding(unsigned char last_byte) {
  return "the file does not end with the " + data_key + " block's ';' (its last byte is " +
         hex_byte(last_byte) + "): it may be cut short";
}

// The missing block is tested first, so such a file is reported even when its last byte is ';'.
std::optional<std::string> incompleteness_warning(const data_block_end& end) {
  if (!end.has_data_block) {
    return "warning: the file has no " + data_key + " block: 0 sample bytes converted";
  }
  // A data block always holds its key, so the input has a last byte.
  if (!end.last_byte || *end.last_byte == ';') return std::nullopt;
  const std::string where = end.has_samples_element ? "" : " before the samples begin";
  return "warning: " + not_ended_finding(*end.last_byte) + where + "; " +
         std::to_string(end.sample_bytes) + " sample bytes converted";
}

std::optional<std::string> channels_warning(std::uint64_t channel_names, std::string_view first) {
  if (channel_names < 2) return std::nullopt;
  // An empty name would leave a gap between the commas, so a pair of quotes stands in for it.
  const std::string name = first.empty() ? std::string("\"\"") : one_line_name(first);
  return "warning: the file holds " + std::to_string(channel_names) +
         " channel names before its samples; only the first, " + name + ", is converted";
}

}  // namespace gronfel_detail
