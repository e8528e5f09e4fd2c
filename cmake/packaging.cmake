# The install rules of the manual page and the package documents, and the Debian package:
# `cpack -G DEB` in the build directory gives kalmorix_<version>_<arch>.deb with
# /usr/bin/kalmorix, its manual page, copyright and changelog.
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

# --- Package documents -------------------------------------------------------------------
# The copyright notice and the changelog in Debian's forms; the changelog compressed like the
# manual page. The changelog's newest entry must be this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog kalmorix_changelog_head LIMIT_COUNT 1)
if(NOT kalmorix_changelog_head MATCHES "^kalmorix \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/changelog's newest entry is not version ${PROJECT_VERSION}: "
                      "'${kalmorix_changelog_head}'")
endif()
if(KALMORIX_GZIP)
  set(kalmorix_changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
  add_custom_command(
    OUTPUT ${kalmorix_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/changelog
            ${PROJECT_BINARY_DIR}/doc/changelog
    COMMAND ${KALMORIX_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
  add_custom_target(kalmorix_changelog ALL DEPENDS ${kalmorix_changelog})
else()
  set(kalmorix_changelog ${PROJECT_SOURCE_DIR}/doc/changelog)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${kalmorix_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- Debian package ------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalmorix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kalmorix developers <dev@kalmorix.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kalmorix developers <dev@kalmorix.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "create an internal CrossPoint board through an import buffer")
# Debian's control file wants the long description in lines of at most 80 columns.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "kalmorix appends one ZConnect message, addressed to a board, to an import\n"
       "buffer of the CrossPoint point program. When CrossPoint reads the buffer in,\n"
       "it files the message and so creates the board; the message itself only asks\n"
       "to be deleted.\n"
       "\n"
       "The program asks for the board's name in a German text-mode dialogue, or\n"
       "reads it from standard input, and keeps the buffer file intact: it locks the\n"
       "file while it writes, and a failed write leaves the file as it was.")

# The dependencies come from the libraries that the binary really loads, as dpkg-shlibdeps
# (of dpkg-dev) finds them with the file utility's help; that covers a runtime linked in and
# the sanitizers' runtimes alike. Without either tool CPack would build a package with no
# Depends at all, so the package is then refused before it is built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_tools.cmake)

include(CPack)
