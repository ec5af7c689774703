#include <gronfel/gronfel_error.hpp>  // the 1.x name; new code includes <gronfel/gronfel_error.hpp>
