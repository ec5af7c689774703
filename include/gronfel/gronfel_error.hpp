#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "gronfel/gronfel_export.hpp"

// Every fatal check and failed conversion throws this; the command-line driver turns it into
// "gronfel: <what()>" on standard error and exit status 1. A failure of the system also carries
// the errno value and the file it concerns, so that callers can tell, say, a missing file apart.
class GRONFEL_EXPORT gronfel_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  gronfel_error(const std::string& message, const std::string& file_name, int error_number)
      : std::runtime_error(message),
        name(std::make_shared<const std::string>(file_name)),
        number(error_number) {}

  // The errno value of a failure of the system, 0 for every other failure.
  int error_number() const noexcept { return number; }
  // The file a failure of the system concerns, empty for every other failure.
  const std::string& file_name() const noexcept {
    static const std::string none;
    return name ? *name : none;
  }

 private:
  // Shared, so that copying the exception cannot throw.
  std::shared_ptr<const std::string> name;
  int number = 0;
};
