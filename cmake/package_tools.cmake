# Run by CPack before it builds the package: the Depends line needs dpkg-shlibdeps and the
# file utility, and CPack would otherwise leave it empty without a word.
cmake_policy(SET CMP0109 NEW)  # only what may be executed counts
find_program(KALMORIX_PACKAGE_SHLIBDEPS dpkg-shlibdeps)
find_program(KALMORIX_PACKAGE_FILE file)
if(NOT KALMORIX_PACKAGE_SHLIBDEPS OR NOT KALMORIX_PACKAGE_FILE)
  message(FATAL_ERROR "the Debian package needs dpkg-shlibdeps and file "
                      "(Debian: apt-get install dpkg-dev file)")
endif()
