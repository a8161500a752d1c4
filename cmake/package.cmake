# `make package` (the `package` target): a Debian package of everything
# `cmake --install` installs, under /usr, with the maintainer scripts of
# packaging/ (they make the folders every tracing account needs), the
# copyright file and the Debian changelog.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME commontracer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the commontracer authors")
set(CPACK_PACKAGE_CONTACT "commontracer authors <commontracer@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "in-process trace library with machine-wide configuration")
set(CPACK_PACKAGE_DESCRIPTION "Every process of an application suite loads libcommontracer.so and emits
records for a tree of named trace sources. A worker thread per process
writes them to the debug channel, to rotating text log files or to a
machine-wide shared-memory ring. Levels per source and the output are
machine-wide settings that running processes follow at once.

This package holds the library, its headers, CMake package and pkg-config
file, the tools tracectl (configuration), traceview (live viewer) and
tracefwd (forwarder to syslog collectors, with its systemd unit) with
their man pages and bash completions, and makes the folders the library
uses under /var/lib/Vandrel and /etc/vandrel.")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Depends from the libraries the binaries use, and the shlibs file. The
# trigger makes dpkg run ldconfig once after the installation (the Debian
# way: a direct call in a maintainer script is frowned upon).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/postrm
  ${CMAKE_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# /usr/share/doc/commontracer: copyright, and the changelog in Debian's form
# (a native package), compressed without a time stamp.
set(_ct_doc ${CMAKE_INSTALL_DATADIR}/doc/commontracer)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CT_GZIP} -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${_ct_doc})

include(CPack)
