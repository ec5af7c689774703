// gronfel-info FILE...: what each recording holds, in words (the library's summary), as plain
// text or with --json as one JSON array; a file that cannot be read gives the diagnostic the
// converter would print, and status 1 once all are done.
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "gronfel/gronfel.hpp"
#include "input/one_line_name.hpp"
#include "program/summary_text.hpp"

namespace {

summary_fields summary_of(const std::string& path) { return gronfel::open(path).summary(); }

// The diagnostic the converter prints for the file, without its "gronfel: ".
std::string failure_of(const std::string& path) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return gronfel_detail::one_line_name(path) + ": out of memory";
  } catch (const std::exception& error) {
    return error.what();
  }
}

int usage() {
  std::cerr << "usage: gronfel-info [--json] FILE...\ngronfel-info " GRONFEL_VERSION "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--json" && paths.empty() && !json) {
      json = true;
    } else if (argument == "--help" || argument == "-h") {
      return usage();
    } else {
      paths.emplace_back(argument);
    }
  }
  if (paths.empty()) return usage();
  int status = 0;
  std::string out = json ? "[" : "";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string text;
    try {
      const summary_fields fields = summary_of(paths[i]);
      text = json ? summary_json(fields) : summary_plain(fields);
    } catch (...) {
      const std::string diagnostic = failure_of(paths[i]);
      status = 1;
      std::cout << out << std::flush;
      out.clear();
      std::cerr << "gronfel-info: " << diagnostic << '\n';
      if (!json) continue;
      text = summary_json(
          {{"file", gronfel_detail::one_line_name(paths[i])}, {"error", "gronfel: " + diagnostic}});
    }
    if (json && i > 0) out += ",\n ";
    if (!json && i > 0) out += '\n';
    out += text;
    std::cout << out;
    out.clear();
  }
  if (json) std::cout << "]\n";
  std::cout.flush();
  if (std::cout) return status;
  std::cerr << "gronfel-info: cannot write standard output\n";
  return 1;
}
