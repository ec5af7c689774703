// consumer: loads one measurement file with the gronfel library and prints the number of its
// samples and their smallest and largest value.
//
//   consumer INPUT

#include <algorithm>
#include <exception>
#include <gronfel/gronfel.hpp>
#include <iostream>
#include <string>
#include <vector>

namespace {

int summarize(const std::string& input_path) {
  const gronfel reader = gronfel::open(input_path);
  for (const std::string& warning : reader.warnings()) std::cerr << "consumer: " << warning << '\n';
  std::vector<double> values(reader.sample_count());
  reader.read_values(0, values);
  std::cout << "samples: " << values.size() << '\n';
  if (values.empty()) return 0;
  const auto [smallest, largest] = std::minmax_element(values.begin(), values.end());
  std::cout.precision(9);
  std::cout << std::fixed << "min: " << *smallest << '\n' << "max: " << *largest << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer INPUT\n";
    return 2;
  }
  try {
    return summarize(argv[1]);
  } catch (const gronfel_error& error) {
    std::cerr << "consumer: " << error.what() << '\n';
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "consumer: " << error.what() << '\n';
    return 1;
  }
}
