/*
 * Turns a description, a list of text blocks plus raw sample bytes, into the bytes of an input
 * file, and supplies the sample data and scratch files that tests need. A description comes from
 * typical() or from the text parser, gets edited by key, and is flattened by build(), which fills
 * in lengths only then, so edits never have to keep them current. Sample types are picked at run
 * time by code and dispatched to templates through visit_type. Generated signals come from a
 * stateful source with a fixed seed, so equal arguments give equal bytes.
 */
#include "fixture.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fixture {

namespace {

// The codes and sizes must agree with the cases of visit_type: write_generated announces count *
// size bytes in the head, while append_signal writes count * sizeof(T).
constexpr std::array<sample_type, 6> sample_types{{
    {3, "u16", 16, 2},
    {4, "i16", 16, 2},
    {5, "u64", 64, 8},
    {6, "i64", 64, 8},
    {7, "f32", 32, 4},
    {8, "f64", 64, 8},
}};

// Calls f with a value of the sample type of `code`.
template <class F>
void visit_type(int code, F&& f) {
  // The zero value passed to f only carries its type; callers take it as an unnamed parameter and
  // deduce T from it.
  switch (code) {
    case 3:
      f(std::uint16_t{});
      return;
    case 4:
      f(std::int16_t{});
      return;
    case 5:
      f(std::uint64_t{});
      return;
    case 6:
      f(std::int64_t{});
      return;
    case 7:
      f(float{});
      return;
    case 8:
      f(double{});
      return;
    default:
      throw std::invalid_argument("unknown sample type code " + std::to_string(code));
  }
}

// A block cut at its commas: the text before the first comma, then the elements.
struct block_parts {
  std::string key;
  std::vector<std::string> elements;
};

// Cuts at every comma, so n commas give n elements and a trailing comma gives an empty last one:
// "|CS,1,@len,1," becomes key "|CS" and elements "1", "@len", "1", "". That lets join_block
// restore the text exactly. Without a comma the whole text is the key.
block_parts split_block(std::string_view text) {
  block_parts parts;
  std::size_t comma = text.find(',');
  parts.key = std::string(text.substr(0, comma));
  while (comma != std::string_view::npos) {
    const std::size_t begin = comma + 1;
    // When no comma follows, this becomes npos, which makes the substr below take the rest and
    // then ends the loop.
    comma = text.find(',', begin);
    parts.elements.emplace_back(text.substr(
        begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
  }
  return parts;
}

// Inverse of split_block; empty elements still get their comma.
std::string join_block(const block_parts& parts) {
  std::string text = parts.key;
  for (const std::string& element : parts.elements) text += ',' + element;
  return text;
}

// Bytes after the comma that ends element 1, up to the end of the block.
std::size_t rest_length(const std::vector<std::string>& elements) {
  // With fewer than three elements nothing follows element 1, and size() - 3 below would wrap
  // around.
  if (elements.size() < 3) return 0;
  std::size_t length = elements.size() - 3;  // the commas between elements 2 and up
  for (std::size_t i = 2; i < elements.size(); ++i) length += elements[i].size();
  return length;
}

// Works on whole elements, so "@lenx" stays as it is. For "|CK,1,@len,1,1" the rest is "1,1",
// which gives "|CK,1,3,1,1".
std::string fill_placeholders(std::string_view text, std::size_t sample_bytes, bool data_block) {
  if (text.find('@') == std::string_view::npos) return std::string(text);
  block_parts parts = split_block(text);
  // Sizes go in before the length is taken, because the length must count the digits written here
  // and not the five characters of "@size".
  for (std::string& element : parts.elements) {
    if (element == size_placeholder) element = std::to_string(sample_bytes);
  }
  // Only element 1 can be a length. In the data block it counts the sample bytes, which are not
  // part of this text.
  if (parts.elements.size() > 1 && parts.elements[1] == length_placeholder) {
    parts.elements[1] = std::to_string(data_block ? sample_bytes : rest_length(parts.elements));
  }
  return join_block(parts);
}

// The character after the key must be a comma or the end of the text, so "|CD" does not match
// "|CDX,9".
bool has_key(std::string_view text, std::string_view key) {
  return text.starts_with(key) && (text.size() == key.size() || text[key.size()] == ',');
}

// Everything before the first sample byte.
std::string build_head(const description& desc, std::size_t sample_bytes) {
  std::string head;
  for (const std::string& text : desc.blocks) {
    head += fill_placeholders(text, sample_bytes, false);
    head += desc.separator;
  }
  // The data head gets no separator, since the samples follow its last character directly.
  head += fill_placeholders(desc.data_head, sample_bytes, true);
  return head;
}

// splitmix64: a fixed-seed generator whose sequence is the same with every standard library.
class noise_source {
 public:
  std::uint64_t next_bits() {
    // The state advances by a fixed odd step and only the copy z is mixed. The unsigned arithmetic
    // relies on wrapping modulo 2^64.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next_bits() >> 11) * 0x1.0p-53; }
  // Triangular in (-1, 1), closer to measurement noise than a flat one.
  double triangular() { return uniform() + uniform() - 1.0; }

 private:
  std::uint64_t state_ = 0x6772'6f6e'6665'6c31u;
};

// Samples of one signal, as fractions of full scale, one call per sample.
class signal_source {
 public:
  // A period of 0 means the default of the signal kind. The recurrence factors are computed for
  // the other kinds too, but only next_damped reads them.
  signal_source(signal kind, std::size_t period)
      : kind_(kind), period_(period != 0 ? period : default_period(kind)) {
    constexpr double omega = 2.0 * std::numbers::pi / 100.0;  // 100 samples per oscillation
    // Factor per sample that brings the envelope down to 5 % after one period; for 5000 samples it
    // is about 0.9994.
    const double decay = std::exp(std::log(0.05) / static_cast<double>(period_));
    // For x[n] = A * r^n * sin(n * omega), x[n] = 2r cos(omega) * x[n-1] - r^2 * x[n-2]. These are
    // the two factors and the start value x[1]; x[0] is 0.
    coefficient_ = 2.0 * decay * std::cos(omega);
    decay_squared_ = decay * decay;
    second_ = burst_amplitude * decay * std::sin(omega);
  }

  double next() {
    const double value = kind_ == signal::pressure ? next_pressure() : next_damped();
    // Advances after the value is computed, so the first call sees position 0, and wraps to 0 at
    // the period to start the next burst or cycle.
    position_ = position_ + 1 == period_ ? 0 : position_ + 1;
    return value;
  }

 private:
  static constexpr double burst_amplitude = 0.8;

  static std::size_t default_period(signal kind) { return kind == signal::pressure ? 600 : 5000; }

  // A linear recurrence instead of exp and sin per sample: same shape, far faster.
  double next_damped() {
    // Position 0 keeps this zero and position 1 takes the stored start value, so a new burst does
    // not depend on the end of the last one.
    double value = 0.0;
    if (position_ == 1) {
      value = second_;
    } else if (position_ > 1) {
      value = coefficient_ * previous_ - decay_squared_ * before_previous_;
    }
    // The state keeps the value without noise. Feeding the noise back would let it build up in the
    // recurrence and change the burst's shape.
    before_previous_ = previous_;
    previous_ = value;
    return value + 0.004 * noise_.triangular();
  }

  // Four-stroke cycle over 720 degrees, firing top dead centre at 360, in bar / 100.
  double next_pressure() {
    // Drawn once per cycle, between 0.95 and 1.05, so the combustion peaks differ from cycle to
    // cycle while one cycle stays smooth.
    if (position_ == 0) cycle_gain_ = 1.0 + 0.05 * (2.0 * noise_.uniform() - 1.0);
    const double angle = 720.0 * static_cast<double>(position_) / static_cast<double>(period_);
    constexpr double compression_ratio = 10.0;
    constexpr double clearance = 1.0 / (compression_ratio - 1.0);
    // Cylinder volume in units of the swept volume: 1/9 at 0 and 360 degrees, 10/9 at 180 and 540.
    const double volume = clearance + 0.5 * (1.0 - std::cos(angle * std::numbers::pi / 180.0));
    double bar = 1.10;  // exhaust stroke
    if (angle < 180.0) {
      bar = 0.95;  // intake stroke
    } else if (angle <= 540.0) {
      // The combustion bump is a Gaussian centred at 372 degrees, 12 degrees after top dead
      // centre.
      const double burn = (angle - 372.0) / 20.0;
      // Polytropic compression and expansion from 0.95 bar. At 180 degrees the volume ratio is 1,
      // which joins the intake stroke without a step; at 360 it is 10, giving about 19.8 bar
      // before the combustion term.
      bar = 0.95 * std::pow((clearance + 1.0) / volume, 1.32) +
            cycle_gain_ * 38.0 * std::exp(-burn * burn);
    }
    return (bar + 0.05 * noise_.triangular()) / 100.0;
  }

  signal kind_;
  std::size_t period_;
  std::size_t position_ = 0;
  noise_source noise_;
  double coefficient_ = 0.0;
  double decay_squared_ = 0.0;
  double second_ = 0.0;
  double previous_ = 0.0;
  double before_previous_ = 0.0;
  double cycle_gain_ = 1.0;
};

template <class T>
T clamped(double value) {
  // The limits must be exact as doubles for the final cast to stay in range. That holds for the
  // 16-bit types used here; the maximum of a 64-bit integer would round up to a value outside the
  // type.
  const double low = static_cast<double>(std::numeric_limits<T>::min());
  const double high = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::clamp(std::nearbyint(value), low, high));
}

template <sample_value T>
T from_fraction(double fraction) {
  if constexpr (std::same_as<T, std::int16_t>) {
    // Symmetric around zero: 1.0 gives 32767 and -1.0 gives -32767, so -32768 appears only when
    // the fraction goes below -1 and is clamped.
    return clamped<T>(fraction * 32767.0);
  } else if constexpr (std::same_as<T, std::uint16_t>) {
    // Shifts -1..1 to 0..65535, so a zero signal sits at mid-scale, 32768 after rounding to even.
    return clamped<T>((fraction + 1.0) * 32767.5);
  } else if constexpr (std::same_as<T, std::int64_t>) {
    // Scaled by 1e9, so 0.5 becomes 500000000, far inside the range of the type; no clamping is
    // needed.
    return static_cast<T>(std::nearbyint(fraction * 1e9));
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    // Zero signal sits at 1e9. The lower bound matters because converting a negative double to an
    // unsigned type is undefined.
    return static_cast<T>(std::nearbyint(std::max(0.0, (fraction + 1.0) * 1e9)));
  } else {
    return static_cast<T>(fraction * 10.0);
  }
}

// Appends `count` samples; `first` is the index of the first one, for the ramp.
template <sample_value T>
void append_signal(std::string& out, std::uint64_t first, std::uint64_t count, signal kind,
                   signal_source& source) {
  const std::size_t start = out.size();
  // Grows the string once, before the pointer is taken; a later resize could move the buffer and
  // leave `cursor` dangling.
  out.resize(start + count * sizeof(T));
  char* cursor = out.data() + start;
  for (std::uint64_t k = 0; k < count; ++k, cursor += sizeof(T)) {
    // The ramp is computed from the index and leaves `source` untouched. The cast wraps in the
    // integer types: index 32768 becomes -32768 as i16. Other signals advance `source` by one step
    // per sample, so chunks must be generated in order.
    store_le(cursor,
             kind == signal::ramp ? static_cast<T>(first + k) : from_fraction<T>(source.next()));
  }
}

void append_generated(std::string& out, int type_code, std::uint64_t first, std::uint64_t count,
                      signal kind, signal_source& source) {
  visit_type(type_code, [&]<class T>(T) { append_signal<T>(out, first, count, kind, source); });
}

// Line parser of the description text format.
class description_parser {
 public:
  // Takes one line at a time, the last with or without a line end. Any error stops the parse and
  // is rethrown as a runtime_error with the line number in front, including the invalid_argument
  // and out_of_range of the helpers. Blank lines and comments count as lines.
  description parse(std::string_view text) {
    std::size_t line_number = 0;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      ++line_number;
      if (line.ends_with('\r')) line.remove_suffix(1);
      try {
        parse_line(line);
      } catch (const std::exception& error) {
        throw std::runtime_error("line " + std::to_string(line_number) + ": " + error.what());
      }
    }
    // desc_ is a member, so a plain return would copy it. The parser is spent afterwards;
    // parse_description uses a fresh one per call.
    return std::move(desc_);
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t'; }

  static std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
  }

  // Cuts the next blank-separated word off the front of `text`.
  static std::string_view next_word(std::string_view& text) {
    // An empty result means that no word was left; the loops over words end on it.
    text = skip_blanks(text);
    std::size_t end = 0;
    while (end < text.size() && !is_blank(text[end])) ++end;
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
  }

  static std::string_view required_word(std::string_view& text, std::string_view what) {
    const std::string_view word = next_word(text);
    if (word.empty()) throw std::runtime_error("missing " + std::string(what));
    return word;
  }

  static void expect_end(std::string_view text) {
    if (!skip_blanks(text).empty()) {
      throw std::runtime_error("unexpected text '" + std::string(skip_blanks(text)) + "'");
    }
  }

  // `options` go to std::from_chars: a base for integers.
  template <class T, class... Options>
  static T parse_number(std::string_view word, std::string_view what, Options... options) {
    T value{};
    const auto [end, error] =
        std::from_chars(word.data(), word.data() + word.size(), value, options...);
    // from_chars stops at the first character it can't use, so "1x" would pass as 1 without the
    // check of `end`. Values out of range, such as 40000 for i16, set `error`.
    if (error != std::errc{} || end != word.data() + word.size()) {
      throw std::runtime_error("bad " + std::string(what) + " '" + std::string(word) + "'");
    }
    return value;
  }

  // Decimal, or 0x and the hexadecimal bit pattern of the sample.
  template <sample_value T>
  static T parse_sample(std::string_view word) {
    if constexpr (std::floating_point<T>) {
      return parse_number<T>(word, "sample");
    } else {
      if (!word.starts_with("0x") && !word.starts_with("0X"))
        return parse_number<T>(word, "sample");
      using bits_type = std::make_unsigned_t<T>;
      // Read as 64 bits first, so that a pattern too wide for the type can be told from a
      // malformed one: 0x10000 for i16 is 65536, above 65535.
      const auto bits = parse_number<std::uint64_t>(word.substr(2), "sample", 16);
      if (bits > std::numeric_limits<bits_type>::max()) {
        throw std::runtime_error("sample '" + std::string(word) + "' is too wide");
      }
      // Going through the unsigned type keeps the bit pattern: 0x8000 becomes 32768 and then
      // -32768 as i16.
      return static_cast<T>(static_cast<bits_type>(bits));
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error(std::string("bad hex digit '") + c + "'");
  }

  // \r \n \t \\ and \xHH, so that separators can hold line ends.
  static std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\') {
        out += text[i];
        continue;
      }
      // Steps onto the character after the backslash; the test keeps text[i] below inside the
      // text.
      if (++i == text.size()) throw std::runtime_error("lone '\\' at the end of the line");
      switch (text[i]) {
        case 'r':
          out += '\r';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case '\\':
          out += '\\';
          break;
        case 'x':
          // Here i is at the 'x', so the second digit is at i + 2 and must exist.
          if (i + 2 >= text.size()) {
            throw std::runtime_error("\\x needs two hex digits");
          }
          out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
          // Leaves i on the second digit; the loop's own ++i moves past it.
          i += 2;
          break;
        default:
          throw std::runtime_error(std::string("unknown escape '\\") + text[i] + "'");
      }
    }
    return out;
  }

  void parse_line(std::string_view line) {
    // Leading blanks are dropped but trailing ones stay, as they may belong to a block or value.
    line = skip_blanks(line);
    if (line.empty() || line.front() == '#') return;
    if (line.front() == '|') {
      // Removes a single ';', because build() writes the separator, which by default starts with
      // one. Text after `data` is not trimmed this way.
      if (line.ends_with(';')) line.remove_suffix(1);
      desc_.blocks.emplace_back(line);
      return;
    }
    const std::string_view word = next_word(line);
    const std::string_view rest = skip_blanks(line);
    if (word == "data") {
      desc_.data_head = std::string(rest);
    } else if (word == "samples") {
      parse_samples(rest);
    } else if (word == "hex") {
      parse_hex(rest);
    } else if (word == "generate") {
      parse_generate(rest);
    } else if (word == "separator") {
      desc_.separator = unescape(rest);
    } else if (word == "tail") {
      desc_.tail = unescape(rest);
    } else if (word == "typical") {
      parse_typical(rest);
    } else if (word == "element") {
      parse_element(rest);
    } else {
      throw std::runtime_error("unknown directive '" + std::string(word) + "'");
    }
  }

  void parse_samples(std::string_view rest) {
    const sample_type& type = type_of_name(required_word(rest, "sample type"));
    visit_type(type.code, [&]<class T>(T) {
      // Appends to what earlier lines left, so sample lines, also of different types, add up in
      // file order. The type's own byte width decides how far each value reaches.
      for (std::string_view word = next_word(rest); !word.empty(); word = next_word(rest)) {
        append_le(desc_.samples, parse_sample<T>(word));
      }
    });
  }

  void parse_hex(std::string_view rest) {
    for (std::string_view word = next_word(rest); !word.empty(); word = next_word(rest)) {
      // Checked per word, so a byte can't be split by a blank: "3b00 ff" is three bytes, "3b0 0ff"
      // is an error. Bytes go in as written, with no byte swapping.
      if (word.size() % 2 != 0) {
        throw std::runtime_error("odd number of hex digits in '" + std::string(word) + "'");
      }
      for (std::size_t i = 0; i < word.size(); i += 2) {
        desc_.samples += static_cast<char>(hex_digit(word[i]) * 16 + hex_digit(word[i + 1]));
      }
    }
  }

  void parse_generate(std::string_view rest) {
    const sample_type& type = type_of_name(required_word(rest, "sample type"));
    const auto count = parse_number<std::size_t>(required_word(rest, "count"), "count");
    const signal kind = signal_of_name(required_word(rest, "signal"));
    const std::string_view period_word = next_word(rest);
    // 0 stands for the signal's default period, so leaving the word out and writing 0 mean the
    // same.
    const std::size_t period =
        period_word.empty() ? 0 : parse_number<std::size_t>(period_word, "period");
    expect_end(rest);
    // Every `generate` line starts a new source: a second ramp begins at 0 again and the noise
    // repeats.
    desc_.samples += generate_samples(type.code, count, kind, period);
  }

  void parse_typical(std::string_view rest) {
    const sample_type& type = type_of_name(required_word(rest, "sample type"));
    expect_end(rest);
    // Replaces the whole description, so blocks, samples, separator and tail from earlier lines
    // are lost; `typical` belongs before the lines that modify it.
    desc_ = typical(type.code);
  }

  void parse_element(std::string_view rest) {
    const std::string_view key = required_word(rest, "block key");
    const auto index = parse_number<std::size_t>(required_word(rest, "element index"), "index");
    // The value is the rest of the line, so it may contain blanks, and it may be empty to blank an
    // element. The block must exist by now, from `typical` or an earlier line.
    set_element(desc_, key, index, skip_blanks(rest));
  }

  description desc_;
};

std::filesystem::path temp_root() {
  const char* dir = std::getenv("TEST_TMPDIR");
  // An empty variable counts as unset; otherwise the fixture directories would be created relative
  // to the working directory.
  if (dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::temp_directory_path();
}

}  // namespace

// The reference points into the constant table and stays valid for the whole run.
const sample_type& type_of_code(int code) {
  for (const sample_type& type : sample_types) {
    if (type.code == code) return type;
  }
  throw std::invalid_argument("unknown sample type code " + std::to_string(code));
}

const sample_type& type_of_name(std::string_view name) {
  for (const sample_type& type : sample_types) {
    if (type.name == name) return type;
  }
  throw std::invalid_argument("unknown sample type '" + std::string(name) +
                              "' (u16 i16 u64 i64 f32 f64)");
}

std::string build(const description& desc) {
  // The sample bytes and the tail are appended unchanged; a ';' or zero byte among the samples
  // needs no escaping.
  return build_head(desc, desc.samples.size()) + desc.samples + desc.tail;
}

description typical(int type_code) {
  // Looks the type up first, so an unknown code throws before anything is built.
  const sample_type& type = type_of_code(type_code);
  description desc;
  // The |Cb entry is two adjacent literals joined into one block, so the list has eleven blocks.
  // The |CP block is assembled from the type table; the choice in |CR gives i16 a scaling factor
  // and offset, the other types 1 and 0.
  desc.blocks = {
      "|CF,2,@len,1",
      "|CK,1,@len,1,1",
      "|NO,1,@len,0,9,bench gen,3,1.0,0,",
      "|CG,1,@len,1,1,1",
      "|CD,2,@len,1.000000000000000E-04,1,1,s,0,0,0",
      "|NT,1,@len,20,12,2024,14,3,27.123456",
      "|CC,1,@len,1,1",
      "|CP,1,@len,1," + std::to_string(type.size) + ',' + std::to_string(type.code) + ',' +
          std::to_string(type.width_bits) + ",0,0,1,0",
      "|Cb,1,@len,1,0,1,1,0,@size,0,@size,1,2.500000000000000E-01,-1.000000000000000E+03,"
      "1.000000000000000E+03",
      type_code == 4 ? "|CR,1,@len,1,3.0518509475997192E-04,1.250000000000000E-02,1,3,bar"
                     : "|CR,1,@len,0,1.000000000000000E+00,0.000000000000000E+00,1,3,bar",
      "|CN,1,@len,0,0,0,13,Pressure_Cyl1,0,",
  };
  return desc;
}

// Returns the first match when a key occurs twice. The reference points into `desc`, so adding or
// removing blocks can invalidate it.
std::string& block(description& desc, std::string_view key) {
  for (std::string& text : desc.blocks) {
    if (has_key(text, key)) return text;
  }
  if (has_key(desc.data_head, key)) return desc.data_head;
  throw std::out_of_range("no block " + std::string(key));
}

void set_block(description& desc, std::string_view key, std::string text) {
  // The new text replaces the old one whole, key included, and keeps its position in the file.
  block(desc, key) = std::move(text);
}

void remove_block(description& desc, std::string_view key) {
  const auto removed =
      std::erase_if(desc.blocks, [key](const std::string& text) { return has_key(text, key); });
  // The data head is not searched, so its key ends up here as well.
  if (removed == 0) throw std::out_of_range("no block " + std::string(key));
}

void set_element(description& desc, std::string_view key, std::size_t index,
                 std::string_view value) {
  std::string& text = block(desc, key);
  block_parts parts = split_block(text);
  // Growing fills the gap with empty elements: setting index 4 of "|CF,2,@len,1" to "x" gives
  // "|CF,2,@len,1,,x". "@len" stays in place, so build() still computes the right length.
  if (parts.elements.size() <= index) parts.elements.resize(index + 1);
  parts.elements[index] = std::string(value);
  text = join_block(parts);
}

signal signal_of_name(std::string_view name) {
  if (name == "ramp") return signal::ramp;
  if (name == "damped") return signal::damped;
  if (name == "pressure") return signal::pressure;
  throw std::invalid_argument("unknown signal '" + std::string(name) + "' (ramp damped pressure)");
}

std::string generate_samples(int type_code, std::size_t count, signal kind, std::size_t period) {
  signal_source source(kind, period);
  std::string out;
  append_generated(out, type_code, 0, count, kind, source);
  return out;
}

void write_generated(const std::string& path, int type_code, std::uint64_t count) {
  constexpr std::uint64_t chunk_samples = 1u << 16;
  const description desc = typical(type_code);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot open " + path + " for writing");
  // The head states the number of sample bytes, so it must be known before the first sample is
  // written: 131075 samples of i16 announce 262150 bytes.
  out << build_head(desc, count * type_of_code(type_code).size);
  // Lives outside the loop so that phase and noise carry over from chunk to chunk; the bytes then
  // equal those of one generate_samples call.
  signal_source source(signal::damped, 0);
  std::string chunk;
  for (std::uint64_t done = 0; done < count;) {
    // 131075 samples go out as 65536, 65536 and 3. A count of 0 skips the loop and leaves head and
    // tail.
    const std::uint64_t n = std::min(chunk_samples, count - done);
    chunk.clear();
    append_generated(chunk, type_code, done, n, signal::damped, source);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    done += n;
  }
  out << desc.tail;
  // Closing flushes the buffer. A failed write keeps the stream in its failed state, so one check
  // after close covers the writes above and the flush.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

description parse_description(std::string_view text) { return description_parser{}.parse(text); }

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot open " + path + " for writing");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream bytes;
  // For an empty file this sets the fail bit of `bytes`, not of `in`, so the result is an empty
  // string and no error.
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return std::move(bytes).str();
}

temp_dir::temp_dir() {
  const std::filesystem::path root = temp_root();
  std::random_device device;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "gronfel_fixture_" << std::hex << device() << device();
    std::filesystem::path candidate = root / name.str();
    // Returns true only if this call created the directory. A name already taken gives false and
    // another try, so two objects never share a directory; other failures, such as a missing root,
    // throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory under " + root.string());
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // The overload with an error code keeps file system errors from leaving the destructor, which
  // would end the program. A directory that can't be removed stays behind.
  std::filesystem::remove_all(path_, ignored);
}

// Only joins the names; nothing is created, and missing subdirectories stay missing.
std::string temp_dir::file(std::string_view name) const { return (path_ / name).string(); }

}  // namespace fixture
