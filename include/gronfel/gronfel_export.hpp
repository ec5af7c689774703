#pragma once

// The library is built with hidden visibility; the public classes stay visible from a shared build.
#if defined(__GNUC__)
#define GRONFEL_EXPORT __attribute__((visibility("default")))
#else
#define GRONFEL_EXPORT
#endif
