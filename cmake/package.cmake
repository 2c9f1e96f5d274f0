# The Debian package, from the same install rules: cpack --preset default
# after the default build. The programs go to /usr/bin, their compressed
# pages to /usr/share/man/man1, and the service files for xinetd and systemd
# of the program a super-server starts with the copyright file to
# /usr/share/doc/<package>.
set(SUITE_PACKAGE syscall-suite)
set(SUITE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${SUITE_PACKAGE})
set(service_dir ${SUITE_${SUITE_SERVICE}_FOLDER})
install(FILES ${service_dir}/${SUITE_SERVICE}.xinetd ${service_dir}/${SUITE_SERVICE}.socket
              ${service_dir}/${SUITE_SERVICE}@.service
        DESTINATION ${SUITE_DOC_DIR}/examples)
install(FILES packaging/copyright DESTINATION ${SUITE_DOC_DIR})

set(CPACK_PACKAGE_NAME ${SUITE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small servers and demonstrations on plain Linux system calls")
set(CPACK_PACKAGE_DESCRIPTION
  "Each program is one C++ file that shows one way to build a TCP service\n(signal-driven I/O, epoll, polling, a thread or a process per connection,\na super-server's service, IPv6) or to coordinate threads and signals with\nplain system calls, for people who learn and teach Linux systems\nprogramming. Every byte on the wire, every message and every exit status\nis documented in the programs' manual pages.")
set(CPACK_PACKAGE_CONTACT "the suite's developers <suite@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C and C++ runtime, as the binaries' own links say.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xinetd, netcat-openbsd, socat")
set(CPACK_STRIP_FILES ON)
include(CPack)
