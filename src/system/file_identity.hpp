#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace gronfel_detail {

// Device and inode of a file, when known: how the output tells that it would be the input.
using file_identity = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

file_identity identity_of(int descriptor) noexcept;
// The remembered identity of a file while the path still names that file; once it is deleted its
// inode number may be given to a new file, which must not count as the same.
file_identity identity_if_named(const std::string& path, const file_identity& remembered) noexcept;

}  // namespace gronfel_detail
