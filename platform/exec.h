// Running another program in place of this process, for the packaged sender's launcher. Plain
// C strings only: the launcher is one exec more per event, and must cost no more than that.
#pragma once

namespace platform {

// Replaces this process with `program`, given `argv` (argc entries) with its first entry, the
// invocation path the program sees, set to `invocation`. Returns only when that fails, after
// one line naming the program and the cause on standard error.
void ExecAs(const char* program, const char* invocation, int argc, char** argv);

}  // namespace platform
