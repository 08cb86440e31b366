# Run by CPack around the making of the archive, so that the package's bytes never depend on the
# builder's umask. Before (CPACK_PRE_BUILD_SCRIPTS): every staged folder 0755; the files have the
# modes install() gave them. After (CPACK_POST_BUILD_SCRIPTS): each member of the .deb, written
# with the mode its temporary file was made with, gets the mode an umask of 022 gives, 100644.
if(NOT DEFINED CPACK_PACKAGE_FILES)
  file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  foreach(path ${staged})
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      file(CHMOD "${path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  return()
endif()
find_program(DD_EXE dd REQUIRED)
foreach(deb ${CPACK_PACKAGE_FILES})
  file(SIZE "${deb}" total)
  # The ar format: an 8-byte magic, then for each member a 60-byte header (the mode as octal
  # text at 40, the size as decimal text at 48) and its bytes, padded to an even length.
  set(at 8)
  while(at LESS total)
    file(READ "${deb}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND sh -c "printf '100644  ' | '${DD_EXE}' of='${deb}' bs=1 seek=${mode_at} conv=notrunc status=none"
                    COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
