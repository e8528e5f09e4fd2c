# The install rules of the manual page and of the documents: the binary's own rule is in the
# top CMakeLists.txt. The Debian package (debian/) installs the documents itself.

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

# --- Documents -----------------------------------------------------------------------------
# The copyright notice and the changelog (the Debian package's, whose newest entry must be
# this version), the changelog compressed like the manual page.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog kalmorix_changelog_head LIMIT_COUNT 1)
if(NOT kalmorix_changelog_head MATCHES "^kalmorix \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog's newest entry is not version ${PROJECT_VERSION}: "
                      "'${kalmorix_changelog_head}'")
endif()
option(KALMORIX_INSTALL_DOCS "Install the copyright notice and the changelog" ON)
if(NOT KALMORIX_INSTALL_DOCS)
  return()
endif()
if(KALMORIX_GZIP)
  set(kalmorix_changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
  add_custom_command(
    OUTPUT ${kalmorix_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/debian/changelog
            ${PROJECT_BINARY_DIR}/doc/changelog
    COMMAND ${KALMORIX_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
  add_custom_target(kalmorix_changelog ALL DEPENDS ${kalmorix_changelog})
else()
  set(kalmorix_changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${kalmorix_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
