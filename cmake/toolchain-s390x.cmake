# Big-endian S/390 Linux with Debian's g++-s390x-linux-gnu, run under qemu-s390x-static.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(OSTRELLE_TRIPLE s390x-linux-gnu)
set(OSTRELLE_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
