# The Debian package, from the same install rules: cmake --workflow --preset
# package builds it as Debian builds its own (cmake/debian_build.cmake),
# tests that build and writes build/package/<package>_<version>_amd64.deb.
# The programs go to /usr/bin, their compressed pages to
# /usr/share/man/man1, the service files for xinetd and systemd of the
# program a super-server starts, the copyright file, the changelog, docs/
# and the lab's sheets and exercises to /usr/share/doc/<package>, and lintian's overrides, each with its reason,
# to /usr/share/lintian/overrides/<package>.
set(SUITE_PACKAGE syscall-suite)
set(SUITE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${SUITE_PACKAGE})
set(service_dir ${SUITE_${SUITE_SERVICE}_FOLDER})
install(FILES ${service_dir}/${SUITE_SERVICE}.xinetd ${service_dir}/${SUITE_SERVICE}.socket
              ${service_dir}/${SUITE_SERVICE}@.service
        DESTINATION ${SUITE_DOC_DIR}/examples)
install(FILES packaging/copyright DESTINATION ${SUITE_DOC_DIR})
# For a lab that installs the package: docs/ (the diagrams, the benchmark's
# report) but the recordings the build draws from, the handouts to print as
# the build drew them (cmake/docs.cmake), and the lab's sheets, in lab/.
# The reliability page is the one the build made, with its tables.
install(DIRECTORY docs/ DESTINATION ${SUITE_DOC_DIR} PATTERN recordings EXCLUDE PATTERN reliability.md EXCLUDE)
install(FILES ${SUITE_DOCS_RELIABILITY} DESTINATION ${SUITE_DOC_DIR})
# A handout whose diagram is one in diagrams/ (the README links it), drawn
# from the same recording, has a link to it, not a second copy.
file(GLOB suite_docs_diagrams RELATIVE ${PROJECT_SOURCE_DIR}/docs/diagrams CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/docs/diagrams/*.svg)
set(suite_linked_diagrams "")
foreach(diagram IN LISTS suite_docs_diagrams)
  list(APPEND suite_linked_diagrams PATTERN ${diagram} EXCLUDE)
endforeach()
install(DIRECTORY ${SUITE_DOCS_DIR}/handouts DESTINATION ${SUITE_DOC_DIR} ${suite_linked_diagrams})
foreach(diagram IN LISTS suite_docs_diagrams)
  install(CODE "file(CREATE_LINK ../diagrams/${diagram}
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${SUITE_DOC_DIR}/handouts/${diagram}\" SYMBOLIC)")
endforeach()
install(DIRECTORY lab/ DESTINATION ${SUITE_DOC_DIR}/lab FILES_MATCHING PATTERN "*.md")
# The exercises' declarations beside the sheets, as lab/grade and tour/run
# --exercises read them in the tree (lab/exercises): the rows each exercise
# may turn, and why, and its goal checks.
install(FILES lab/exercises DESTINATION ${SUITE_DOC_DIR}/lab)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${SUITE_PACKAGE})

set(SUITE_PACKAGE_MAINTAINER "Syscall Suite Developers <syscall-suite@example.org>" CACHE STRING
    "The package's maintainer and the changelog's signer: a name and a mail address")
if(NOT SUITE_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
  message(FATAL_ERROR "SUITE_PACKAGE_MAINTAINER must be \"Name <user@host.domain>\", not \"${SUITE_PACKAGE_MAINTAINER}\"")
endif()
# The handouts registered with doc-base, so that documentation browsers list
# them: as HTML, and as PDF where the build could print them.
string(REGEX REPLACE " <.*" "" SUITE_PACKAGE_AUTHOR "${SUITE_PACKAGE_MAINTAINER}")
set(SUITE_HANDOUT_PDFS "")
if(SUITE_CHROMIUM)
  set(SUITE_HANDOUT_PDFS "\nFormat: PDF\nFiles: /usr/share/doc/${SUITE_PACKAGE}/handouts/*.pdf\n")
endif()
configure_file(packaging/doc-base.in packaging/doc-base @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/doc-base DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base
        RENAME ${SUITE_PACKAGE}-handouts)

# The changelog, in Debian's format, from packaging/releases: one entry for
# each line, signed by the maintainer at noon UTC of the release's day. Its
# newest entry must be this VERSION, which is the package's.
set(releases_file ${PROJECT_SOURCE_DIR}/packaging/releases)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${releases_file})
file(STRINGS ${releases_file} release_lines REGEX "^[^#]")
set(changelog_text "")
foreach(release IN LISTS release_lines)
  if(NOT release MATCHES "^([0-9][0-9.]*) *\\| *([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]) *\\| *(.+)$")
    message(FATAL_ERROR "packaging/releases: \"${release}\" is not \"VERSION | YYYY-MM-DD | what it brought\"")
  endif()
  set(release_version ${CMAKE_MATCH_1})
  set(release_what ${CMAKE_MATCH_3})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C date -u -R -d "${CMAKE_MATCH_2} 12:00"
                  OUTPUT_VARIABLE release_day OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(changelog_text STREQUAL "" AND NOT release_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/releases opens with ${release_version}, but the project's VERSION is "
                        "${PROJECT_VERSION}: a release raises VERSION and adds its line at the top there")
  endif()
  if(NOT changelog_text STREQUAL "")
    string(APPEND changelog_text "\n")
  endif()
  string(APPEND changelog_text "${SUITE_PACKAGE} (${release_version}) unstable; urgency=medium\n\n"
                               "  * ${release_what}\n\n -- ${SUITE_PACKAGE_MAINTAINER}  ${release_day}\n")
endforeach()
if(changelog_text STREQUAL "")
  message(FATAL_ERROR "packaging/releases names no release")
endif()
find_program(SUITE_GZIP gzip REQUIRED)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
file(WRITE ${changelog}.new "${changelog_text}")
file(COPY_FILE ${changelog}.new ${changelog} ONLY_IF_DIFFERENT)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${SUITE_GZIP} -9 -n -c ${changelog} > ${changelog}.gz
  DEPENDS ${changelog}
  COMMENT "Compressing the changelog")
add_custom_target(changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${changelog}.gz DESTINATION ${SUITE_DOC_DIR})

# The programs stripped in the build tree itself, as Debian strips an
# executable: no symbols, no .comment or .note section, the build ID (in
# .note.gnu.build-id) kept. The tests then run the very bytes the package holds.
if(SUITE_DEBIAN_BUILD)
  foreach(program IN LISTS SUITE_PROGRAMS)
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note $<TARGET_FILE:${program}>
      VERBATIM)
  endforeach()
endif()

set(CPACK_PACKAGE_NAME ${SUITE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small servers and demonstrations on plain Linux system calls")
set(CPACK_PACKAGE_DESCRIPTION
  "Each program is one C++ file that shows one way to build a TCP service\n(signal-driven I/O, epoll, polling, a thread or a process per connection,\na super-server's service, IPv6) or to coordinate threads and signals with\nplain system calls, for people who learn and teach Linux systems\nprogramming. Every byte on the wire, every message and every exit status\nis documented in the programs' manual pages.")
set(CPACK_PACKAGE_CONTACT ${SUITE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C and C++ runtime, as the binaries' own links say.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xinetd, netcat-openbsd, socat")
# The package's build has stripped its programs already; another build's
# are stripped as they are installed for the package.
if(NOT SUITE_DEBIAN_BUILD)
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
