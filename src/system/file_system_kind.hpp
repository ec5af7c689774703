#pragma once

namespace gronfel_detail {

// Whether the file open on `descriptor` is a regular file whose pages live in memory alone
// (tmpfs, ramfs): the kernel can neither write them back nor reclaim them, so a table there is
// memory the run holds.
bool in_memory_file(int descriptor) noexcept;

// Whether the file open on `descriptor` lives on a file system whose contents the kernel makes
// up as they are read (procfs, sysfs and their kin): the size it gives is no size.
bool made_up_by_kernel(int descriptor) noexcept;

}  // namespace gronfel_detail
