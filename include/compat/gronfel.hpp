#include <gronfel/gronfel.hpp>  // the 1.x name; new code includes <gronfel/gronfel.hpp>
