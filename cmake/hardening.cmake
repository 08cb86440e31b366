# Hardening as a distribution builds its packages (dpkg-buildflags with hardening on): stack
# protector, stack clash protection, fortified C library calls, control-flow protection where
# the target has it, full RELRO with immediate binding, position-independent executables. The
# flags go in front of CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS, so that a packager's own
# flags, which come after them, still win.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Position-independent code everywhere, so that the receiver can be a PIE; the static sender
# links it as an ordinary executable.
set(harden_candidates -fPIE -fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  list(APPEND harden_candidates -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND harden_candidates -mbranch-protection=standard)
endif()
set(harden_flags -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
foreach(flag IN LISTS harden_candidates)
  string(MAKE_C_IDENTIFIER "OSTRELLE_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    list(APPEND harden_flags ${flag})
  endif()
endforeach()
list(JOIN harden_flags " " harden_flags)
set(CMAKE_CXX_FLAGS "${harden_flags} ${CMAKE_CXX_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS "-Wl,-z,relro -Wl,-z,now ${CMAKE_EXE_LINKER_FLAGS}")
check_pie_supported()
set(OSTRELLE_HARDENED ON)
