// Running another program in place of this process, for the packaged sender's launcher. Plain
// C strings only: the launcher is one exec more per event, and must cost no more than that.
#pragma once

#include <cstddef>

namespace platform {

// `program` when it is an absolute path; else `program` taken from the folder of this process's
// own executable (as "../lib/ostrelle/ostrelle" from a launcher in "bin"), written into `buf` of
// `size` bytes, so that an installation works under any prefix. `program` unchanged when the
// executable's path cannot be had or does not fit.
const char* BesideSelf(const char* program, char* buf, std::size_t size);

// Replaces this process with `program`, given `argv` (argc entries) with its first entry, the
// invocation path the program sees, set to `invocation`. Returns only when that fails, after
// one line naming the program and the cause on standard error.
void ExecAs(const char* program, const char* invocation, int argc, char** argv);

}  // namespace platform
