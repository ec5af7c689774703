#pragma once

#include <stdexcept>

// Every fatal check and failed conversion throws this; the command-line driver turns it into
// "gronfel: <what()>" on standard error and exit status 1.
class gronfel_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
