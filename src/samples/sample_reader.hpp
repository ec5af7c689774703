#pragma once

#include <cstdint>
#include <span>

namespace gronfel_detail {

// The decoded, scaled values of a recording, read one range of rows at a time, so that a table
// can be formatted from the sample bytes chunk by chunk without a vector of all values. Every
// member is safe to call from several threads at once.
class sample_reader {
 public:
  virtual ~sample_reader() = default;

  // The number of values, that is of the table's rows.
  virtual std::uint64_t count() const = 0;
  // Writes values first .. first + out.size() - 1 to out. Throws gronfel_error naming the input
  // when their bytes cannot be read, e.g. a file cut short or changed while the run reads it.
  virtual void read(std::uint64_t first, std::span<double> out) const = 0;
};

// The values of a span held in memory, for callers that decoded them already.
class value_span_reader final : public sample_reader {
 public:
  explicit value_span_reader(std::span<const double> values) : values(values) {}

  std::uint64_t count() const override { return values.size(); }
  void read(std::uint64_t first, std::span<double> out) const override {
    const double* from = values.data() + first;
    for (double& value : out) value = *from++;
  }

 private:
  std::span<const double> values;
};

}  // namespace gronfel_detail
