// The packaged /usr/bin/ostrelle: starts the sender installed beside the package's other files
// with the invocation path in the log folder, so that `ostrelle ARGS`, from any shell and any
// working directory, logs where the package keeps the log and its rotation looks, with the
// group's permissions.
#include <sys/stat.h>

#include "platform/exec.h"

int main(int argc, char** argv) {
  // A log that a run recreates is the group's to append to, and nobody else's to read.
  umask(007);
  platform::ExecAs(OSTRELLE_LAUNCH_PROGRAM, OSTRELLE_LAUNCH_AS, argc, argv);
  return 127;  // the sender is not there to run: an installation fault, said on standard error
}
