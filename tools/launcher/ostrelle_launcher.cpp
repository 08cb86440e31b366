// The packaged /usr/bin/ostrelle: starts the sender installed beside it (../lib/ostrelle, from
// wherever the installation lies), as the package's other files expect,
// with the invocation path in the log folder, so that `ostrelle ARGS`, from any shell and any
// working directory, logs where the package keeps the log and its rotation looks, with the
// group's permissions.
#include <limits.h>
#include <sys/stat.h>

#include "platform/exec.h"

int main(int argc, char** argv) {
  // A log that a run recreates is the group's to append to, and nobody else's to read.
  umask(007);
  char beside[PATH_MAX];
  platform::ExecAs(platform::BesideSelf(OSTRELLE_LAUNCH_PROGRAM, beside, sizeof beside),
                   OSTRELLE_LAUNCH_AS, argc, argv);
  return 127;  // the sender is not there to run: an installation fault, said on standard error
}
