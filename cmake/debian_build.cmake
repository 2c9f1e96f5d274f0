# The package's build, as Debian builds its own packages: the distribution's
# flags from dpkg-buildflags (fortified C library calls, a strong stack
# protector, relocations read-only and bound at start, position-independent
# executables, which the compiler makes by default) and, in
# cmake/package.cmake, the programs stripped as Debian strips them. The
# package preset turns it on; the default and sanitizer builds keep their
# own flags.
option(SUITE_DEBIAN_BUILD "Build with dpkg-buildflags' hardening flags and strip the programs, as Debian builds a package" OFF)
if(SUITE_DEBIAN_BUILD)
  if(NOT SUITE_SANITIZER STREQUAL "")
    message(FATAL_ERROR "SUITE_DEBIAN_BUILD is the package's build, which takes no sanitizer")
  endif()
  find_program(SUITE_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  # hardening=+all adds bind-now to the distribution's default set. Run from
  # the source tree, the flags map its path to "." in the debug information.
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${SUITE_DPKG_BUILDFLAGS} --get ${kind}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE suite_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_CXX_FLAGS " ${suite_CPPFLAGS} ${suite_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${suite_LDFLAGS}")
  endforeach()
endif()
