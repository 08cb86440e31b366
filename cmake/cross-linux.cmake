# Shared by the cross toolchain files: Debian's cross compiler for OSTRELLE_TRIPLE, the target's
# libraries under /usr/TRIPLE, and qemu-user to run what is built (tests, test discovery).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${OSTRELLE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${OSTRELLE_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${OSTRELLE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(OSTRELLE_QEMU_EXE ${OSTRELLE_QEMU} REQUIRED)
# -L: the dynamic loader and libraries of the target, for everything but the static sender.
set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTRELLE_QEMU_EXE} -L /usr/${OSTRELLE_TRIPLE})
