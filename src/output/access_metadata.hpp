#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace gronfel_detail {

// What decides who may read, write or run a file: its owner and group, its mode bits and its
// extended attributes, the POSIX ACL among them.
struct access_metadata {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  // Name and value of each extended attribute kept.
  std::vector<std::pair<std::string, std::string>> attributes;
};

// The metadata of the file at path, whose status is given; 0 or the errno value of the failure.
int read_access_metadata(const std::string& path, const struct stat& status,
                         access_metadata& metadata);

// Gives the open file that metadata, owner first, then the attributes, then the mode, so that
// neither a change of owner nor the ACL clears a setuid or setgid bit; 0 or the errno value
// of what could not be kept.
int apply_access_metadata(int descriptor, const access_metadata& metadata);

}  // namespace gronfel_detail
