#pragma once

#include <sys/types.h>

namespace gronfel_python {

// Makes this process, a batch's worker, end by SIGTERM when its parent ends, and on SIGTERM
// remove the temporary file of a table it is writing before it ends by that signal: a Python
// handler cannot run while a table is written without the GIL. Returns whether `parent` is still
// the parent; once it is not, nothing will send the signal.
bool end_with_parent(pid_t parent);

}  // namespace gronfel_python
