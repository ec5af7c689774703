#pragma once

#include <cstring>
#include <type_traits>
#if !GRONFEL_PORTABLE
#include <bit>
#endif

// GRONFEL_PORTABLE=1 builds the library for a system or a standard library that lacks what the
// Linux build uses (WebAssembly with an older libc++): each such use then takes a fallback that
// writes the same bytes, and a native build with it forced on proves them.
#ifndef GRONFEL_PORTABLE
#define GRONFEL_PORTABLE 0
#endif

namespace gronfel_detail {

// std::bit_cast, which the older standard library lacks; the copy compiles to the same move.
template <typename to, typename from>
to bit_cast(const from& value) noexcept {
  static_assert(sizeof(to) == sizeof(from) && std::is_trivially_copyable_v<to> &&
                std::is_trivially_copyable_v<from>);
#if GRONFEL_PORTABLE
  to result;
  std::memcpy(&result, &value, sizeof result);
  return result;
#else
  return std::bit_cast<to>(value);
#endif
}

}  // namespace gronfel_detail
