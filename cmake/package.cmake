# The Debian package, from the same install rules: cpack --preset default
# after the default build. The programs go to /usr/bin, their compressed
# pages to /usr/share/man/man1, and porter's service files for xinetd and
# systemd with the copyright file to /usr/share/doc/<package>.
set(SUITE_PACKAGE syscall-suite)
set(SUITE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${SUITE_PACKAGE})
install(FILES echo/porter.xinetd echo/porter.socket echo/porter@.service
        DESTINATION ${SUITE_DOC_DIR}/examples)
install(FILES packaging/copyright DESTINATION ${SUITE_DOC_DIR})

set(CPACK_PACKAGE_NAME ${SUITE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "thirteen small servers and demonstrations on plain Linux system calls")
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
