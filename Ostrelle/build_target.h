// The names of the platform the program is built for, as the version line gives them, taken
// from the compiler's target macros.
#pragma once

#if !defined(__linux__)
#error "ostrelle is built for Linux only"
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define OSTRELLE_LE_SUFFIX "le"
#else
#define OSTRELLE_LE_SUFFIX ""
#endif

namespace ostrelle {

inline constexpr const char* kTargetOS = "linux";

inline constexpr const char* kTargetArch =
#if defined(__x86_64__) && defined(__ILP32__)
    "amd64p32";
#elif defined(__x86_64__)
    "amd64";
#elif defined(__i386__)
    "386";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "arm";
#elif defined(__s390x__)
    "s390x";
#elif defined(__powerpc64__)
    "ppc64" OSTRELLE_LE_SUFFIX;
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__mips__) && defined(__mips64)
    "mips64" OSTRELLE_LE_SUFFIX;
#elif defined(__mips__)
    "mips" OSTRELLE_LE_SUFFIX;
#elif defined(__loongarch64)
    "loong64";
#else
#error "no architecture name for this target: add it to Ostrelle/build_target.h"
#endif

}  // namespace ostrelle

#undef OSTRELLE_LE_SUFFIX
