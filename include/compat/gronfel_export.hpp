#include <gronfel/gronfel_export.hpp>  // the 1.x name; new code includes <gronfel/gronfel_export.hpp>
