# The manual page's install rule and the Debian package: `cpack -G DEB` in the build directory
# gives kalmorix_<version>_<arch>.deb with /usr/bin/kalmorix and its manual page.
# Include it after the install rule of the kalmorix target.

include(GNUInstallDirs)

# --- Manual page ---------------------------------------------------------------------------
# Debian installs manual pages gzip-compressed; -n keeps the name and time stamp out of the
# archive, so the same page gives the same bytes.
set(kalmorix_man_source ${PROJECT_SOURCE_DIR}/doc/kalmorix.1)
find_program(KALMORIX_GZIP gzip)
mark_as_advanced(KALMORIX_GZIP)
if(KALMORIX_GZIP)
  set(kalmorix_man_page ${PROJECT_BINARY_DIR}/doc/kalmorix.1.gz)
  add_custom_command(
    OUTPUT ${kalmorix_man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${CMAKE_COMMAND} -E copy ${kalmorix_man_source} ${PROJECT_BINARY_DIR}/doc/kalmorix.1
    COMMAND ${KALMORIX_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/kalmorix.1
    DEPENDS ${kalmorix_man_source}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(kalmorix_man_page ALL DEPENDS ${kalmorix_man_page})
else()
  set(kalmorix_man_page ${kalmorix_man_source})
endif()
install(FILES ${kalmorix_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# --- Debian package ------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalmorix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kalmorix developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kalmorix developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "create an internal CrossPoint board through an import buffer")
set(CPACK_PACKAGE_DESCRIPTION
    "kalmorix appends one ZConnect message, addressed to a board, to an import buffer of \
the CrossPoint point program. When CrossPoint reads the buffer in, it files the message and \
so creates the board; the message itself only asks to be deleted. The program asks for the \
board's name in a German text-mode dialogue, or reads it from standard input, and keeps the \
buffer file intact: it locks the file while it writes, and a failed write leaves the file as \
it was.")

# dpkg-shlibdeps (and the file utility, which CPack uses to find the binaries) compute the
# dependencies from the libraries the binary needs. Without them, the libraries of this
# toolchain are named explicitly.
find_program(KALMORIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KALMORIX_FILE file)
mark_as_advanced(KALMORIX_DPKG_SHLIBDEPS KALMORIX_FILE)
if(KALMORIX_DPKG_SHLIBDEPS AND KALMORIX_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(NOT DEFINED CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(kalmorix_link_flags " ${CMAKE_EXE_LINKER_FLAGS} ")
  execute_process(COMMAND getconf GNU_LIBC_VERSION
                  OUTPUT_VARIABLE kalmorix_libc OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  string(REGEX MATCH "[0-9]+\\.[0-9]+" kalmorix_libc_version "${kalmorix_libc}")
  set(kalmorix_libc6 libc6)
  if(kalmorix_libc_version)
    set(kalmorix_libc6 "libc6 (>= ${kalmorix_libc_version})")
  endif()
  if(kalmorix_link_flags MATCHES " -static ")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  elseif(kalmorix_link_flags MATCHES " -static-libstdc\\+\\+ ")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${kalmorix_libc6}")
  else()
    set(kalmorix_libstdcxx libstdc++6)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      string(REGEX MATCH "^[0-9]+" kalmorix_gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
      set(kalmorix_libstdcxx "libstdc++6 (>= ${kalmorix_gcc_major})")
    endif()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${kalmorix_libc6}, libgcc-s1, ${kalmorix_libstdcxx}")
  endif()
endif()

include(CPack)
