# AArch64 Linux with Debian's g++-aarch64-linux-gnu, run under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(OSTRELLE_TRIPLE aarch64-linux-gnu)
set(OSTRELLE_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
