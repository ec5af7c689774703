#pragma once

// Runs body(argc, argv) and returns what it returns: on the calling thread, or, when the stack
// limit of the process (`ulimit -s`) leaves the main thread less than 1 MiB, on a thread of its
// own with a stack of 1 MiB while the calling thread waits. That thread holds back every signal
// it does not cause itself, so that termination signals still reach the main thread's handlers.
int run_with_stack_room(int (*body)(int, char**), int argc, char** argv);
