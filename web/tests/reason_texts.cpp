// Prints "NAME<TAB>TEXT" for the system errors whose reason a diagnostic may carry, as the
// WebAssembly C library words them: the comparison with the native program reads reasons by name.
#include <cerrno>
#include <cstdio>
#include <cstring>

// Walks a fixed table of errno names and numbers and prints the text strerror gives for each
// number, one line per entry in table order. It takes no input and keeps no state between entries.
int main() {
  // The name has to be stored as a string, because the macro itself leaves only its number after
  // preprocessing.
  struct named {
    const char* name;
    int number;
  };
  // The numbers come from the <cerrno> of the build, and they can differ between platforms, so
  // only the name can match a line to its counterpart elsewhere. Two names may share one number,
  // as POSIX allows for ENOTSUP and EOPNOTSUPP; each still gets its own line.
  static const named errors[] = {{"EPERM", EPERM},
                                 {"ENOENT", ENOENT},
                                 {"EIO", EIO},
                                 {"EBADF", EBADF},
                                 {"ENOMEM", ENOMEM},
                                 {"EACCES", EACCES},
                                 {"EEXIST", EEXIST},
                                 {"ENOTDIR", ENOTDIR},
                                 {"EISDIR", EISDIR},
                                 {"EINVAL", EINVAL},
                                 {"ENFILE", ENFILE},
                                 {"EMFILE", EMFILE},
                                 {"EFBIG", EFBIG},
                                 {"ENOSPC", ENOSPC},
                                 {"ESPIPE", ESPIPE},
                                 {"EROFS", EROFS},
                                 {"EMLINK", EMLINK},
                                 {"EPIPE", EPIPE},
                                 {"ENAMETOOLONG", ENAMETOOLONG},
                                 {"ELOOP", ELOOP},
                                 {"EOVERFLOW", EOVERFLOW},
                                 {"ENXIO", ENXIO},
                                 {"EXDEV", EXDEV},
                                 {"ETXTBSY", ETXTBSY},
                                 {"EBUSY", EBUSY},
                                 {"EDQUOT", EDQUOT},
                                 {"ENOTSUP", ENOTSUP},
                                 {"EOPNOTSUPP", EOPNOTSUPP},
                                 {"ENOSYS", ENOSYS},
                                 {"EAGAIN", EAGAIN},
                                 {"EINTR", EINTR}};
  // strerror may reuse its buffer on the next call, so each text is printed before the next is
  // asked for.
  for (const named& error : errors)
    std::printf("%s\t%s\n", error.name, std::strerror(error.number));
  return 0;
}
