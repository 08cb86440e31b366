# The Debian package (cmake --workflow --preset package, or a cross workflow): compressed man
# pages and changelog, as Debian's policy wants them; the log place under /var/log with its
# rotation; the maintainer scripts; CPack's DEB generator. The package's prefix is /usr.

set(deb ${PROJECT_SOURCE_DIR}/packaging/deb)
set(OSTRELLE_MAINTAINER "ostrelle developers <ostrelle-developers@ostrelle.invalid>"
    CACHE STRING "The package's Maintainer field")

find_program(GZIP_EXE gzip REQUIRED)
foreach(page ostrelle.1 ostrelle-recv.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${GZIP_EXE} -n -9 -c ${PROJECT_BINARY_DIR}/man/${page} > ${page}.gz
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page})
  install(FILES ${PROJECT_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_command(OUTPUT changelog.gz
  COMMAND ${GZIP_EXE} -n -9 -c ${deb}/changelog > changelog.gz
  DEPENDS ${deb}/changelog)
add_custom_target(package_docs ALL DEPENDS ostrelle.1.gz ostrelle-recv.1.gz changelog.gz)
# What only the Debian package holds is its component "package", which a plain cmake --install
# leaves out: its documents, the logrotate file, the units, /etc/default and /var/log/ostrelle.
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz ${deb}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${deb}/lintian-overrides DESTINATION share/lintian/overrides RENAME ostrelle
        COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${deb}/logrotate DESTINATION /etc/logrotate.d RENAME ostrelle
        COMPONENT package EXCLUDE_FROM_ALL)
# The receiver as a service: template units whose instance is the port, installed, not enabled;
# the socket starts the service. Its options for every instance: /etc/default/ostrelle-recv.
# A receiver built without libsystemd can take no socket and write no journal: it has no service.
if(OSTRELLE_HAVE_SYSTEMD)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/ostrelle-recv@.socket
          ${PROJECT_SOURCE_DIR}/packaging/systemd/ostrelle-recv@.service
          DESTINATION /lib/systemd/system COMPONENT package EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/default/ostrelle-recv DESTINATION /etc/default
          COMPONENT package EXCLUDE_FROM_ALL)
endif()

# The sender itself lies in /usr/lib/ostrelle; /usr/bin/ostrelle is the launcher, which starts it
# as /var/log/ostrelle/ostrelle: the log lies beside the invocation path, so every run by name
# logs in /var/log/ostrelle. That path is a link to the launcher, so that a run through it has
# the launcher's umask too, and a log it recreates is the group's. The directory's group and the log itself come from
# postinst, once the group exists.
# The launcher is the package's alone: a plain cmake --install under any prefix gets the sender
# itself in bin/, which logs beside itself.
install(TARGETS ostrelle RUNTIME DESTINATION lib/ostrelle COMPONENT package EXCLUDE_FROM_ALL)
install(TARGETS ostrelle-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT package EXCLUDE_FROM_ALL)
install(TARGETS ostrelle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plain)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/var/log/ostrelle\")
  file(CREATE_LINK \"\${CMAKE_INSTALL_PREFIX}/bin/ostrelle\"
       \"\$ENV{DESTDIR}${OSTRELLE_LAUNCH_AS}\" SYMBOLIC)"
  COMPONENT package EXCLUDE_FROM_ALL)

# CPack strips the programs' symbols; the compilers' notes in .comment go too, from each
# program its component installs (the package's after its own).
set(remove_comments "
  foreach(program bin/ostrelle bin/ostrelle-recv lib/ostrelle/ostrelle)
    if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\")
      execute_process(
        COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()")
install(CODE "${remove_comments}")
install(CODE "${remove_comments}" COMPONENT package EXCLUDE_FROM_ALL)

# The glibc release the programs are built against, read from the target's own headers so that
# a cross build names the target's release, not the build machine's.
file(WRITE ${PROJECT_BINARY_DIR}/glibc_release.cpp
     "#include <features.h>\nglibc_release __GLIBC__ . __GLIBC_MINOR__\n")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -P ${PROJECT_BINARY_DIR}/glibc_release.cpp
                OUTPUT_VARIABLE glibc_out RESULT_VARIABLE glibc_rc)
if(NOT glibc_rc EQUAL 0 OR NOT glibc_out MATCHES "glibc_release ([0-9]+) \\. ([0-9]+)")
  message(FATAL_ERROR "cannot read the glibc release from <features.h>")
endif()
set(OSTRELLE_GLIBC_RELEASE "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")

# Debian's names for the architectures the project is built for.
set(deb_arch_x86_64 amd64)
set(deb_arch_aarch64 arm64)
set(deb_arch_s390x s390x)
if(CMAKE_CROSSCOMPILING)
  if(NOT DEFINED deb_arch_${CMAKE_SYSTEM_PROCESSOR})
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch_${CMAKE_SYSTEM_PROCESSOR}})
endif()

set(CPACK_PACKAGE_NAME ostrelle)
set(CPACK_PACKAGE_VENDOR "The ostrelle developers")
set(CPACK_PACKAGE_CONTACT "${OSTRELLE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "forward one event to the event receiver on this machine")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "ostrelle turns its arguments into a fixed 174-byte event record, sends it\n"
  "with a block of trailing data over one TCP connection to 127.0.0.1, and\n"
  "appends a log with a hex dump of the exact bytes sent. ostrelle-recv, a\n"
  "stand-in receiver, decodes and prints what it is sent.")
set(CPACK_GENERATOR DEB)
# One package of both components: the programs (CMake's "Unspecified") and "package".
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified package)
# The staging folders are made under the builder's umask: each is set to 0755 before the archive
# is made, so that the package's bytes never depend on it.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_modes.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The receiver's libraries as dpkg-shlibdeps finds them (libc, and libsystemd where it is built
# with it; it carries its C++ runtime); the static sender loads the NSS configuration of the
# installed glibc for service names, from /etc/services (netbase); postinst makes a system group
# with groupadd. A cross build cannot run dpkg-shlibdeps on
# the target's libraries: its list is written out.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "netbase, passwd")
if(CMAKE_CROSSCOMPILING)
  string(PREPEND CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${OSTRELLE_GLIBC_RELEASE}), ")
  if(OSTRELLE_HAVE_SYSTEMD)
    string(PREPEND CPACK_DEBIAN_PACKAGE_DEPENDS "libsystemd0, ")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# Without logrotate the log is never rotated: the README says so.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
# The options file is a conffile only where the service is installed.
file(READ ${deb}/conffiles conffiles)
if(NOT OSTRELLE_HAVE_SYSTEMD)
  string(REPLACE "/etc/default/ostrelle-recv\n" "" conffiles "${conffiles}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/conffiles "${conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${deb}/postinst;${deb}/prerm;${deb}/postrm;${PROJECT_BINARY_DIR}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Reproducible: the archive's times are those of the commit (or, outside a git checkout, of the
# changelog's newest entry) unless SOURCE_DATE_EPOCH says otherwise, so that two builds of one
# commit, in any folders and at any times, give the same package.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(package_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE package_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_rc ERROR_QUIET)
  if(NOT git_rc EQUAL 0 OR package_epoch STREQUAL "")
    execute_process(COMMAND dpkg-parsechangelog -l ${deb}/changelog -S Timestamp
                    OUTPUT_VARIABLE package_epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
# A native package needs `file` (how CPack tells the programs) and dpkg-shlibdeps (their
# Depends): without either, CPack would build a package that depends on neither libc6 nor
# libsystemd0 and say so only in passing. Configuring says so, since the same build serves the
# demo; cpack stops.
set(package_tools_missing "")
if(NOT CMAKE_CROSSCOMPILING)
  foreach(tool file dpkg-shlibdeps)
    find_program(tool_path_${tool} ${tool})
    if(NOT tool_path_${tool})
      list(APPEND package_tools_missing ${tool})
    endif()
  endforeach()
  if(package_tools_missing)
    message(STATUS "No ${package_tools_missing}: the Debian package cannot be built until "
                   "tools/install-deps --for deb has installed them")
  endif()
endif()
string(CONCAT package_options
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} \"${package_epoch}\")\nendif()\n"
  "if(NOT \"${CMAKE_CROSSCOMPILING}\")\n"
  "  foreach(tool file dpkg-shlibdeps)\n"
  "    find_program(found_\${tool} \${tool})\n"
  "    if(NOT found_\${tool})\n"
  "      message(FATAL_ERROR \"\${tool} is missing: a package built without it would name none \"\n"
  "              \"of the libraries it needs. Install it with tools/install-deps --for deb.\")\n"
  "    endif()\n"
  "  endforeach()\n"
  "endif()\n")
file(WRITE ${PROJECT_BINARY_DIR}/cpack_options.cmake "${package_options}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_options.cmake)
include(CPack)
