# SPDX-License-Identifier: ISC
# Run by CPack in the staging tree before the package is built: gzip -9n
# (no name, no time stamp, so the same tree gives the same package).
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(file MATCHES "/share/man/man[0-9]/[^/]+\\.[0-9]$|/share/doc/krv-tools/changelog$")
    execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
