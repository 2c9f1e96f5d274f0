# The release's documents that are drawn, made by every build (in a few
# seconds) from the recordings of one run of the tour kept in
# docs/recordings (tour/run --handout --record docs/recordings makes them
# again): each program's diagram, as the README links it from docs/diagrams,
# into BUILD/docs/diagrams; and its handout, HTML and PDF with its diagram
# and their style, into BUILD/docs/handouts, which the package installs.
# Nothing runs a program. Without headless Chromium the handouts are HTML
# only, and the build says so.
#
#   cmake --build --preset default --target docs
#
# The committed diagrams are these drawings; after a change to how the
# diagram is drawn, draw them again where the README links them:
#
#   tour/run --render docs/recordings --syscalls --diagrams docs/diagrams >/dev/null
set(SUITE_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
file(GLOB suite_docs_recordings CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/recordings/*)
file(GLOB suite_docs_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
file(GLOB suite_docs_sheets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lab/*.md)
set(suite_docs_stamp ${SUITE_DOCS_DIR}/made)
# The paths the commands are given are the source tree's own, relative, so
# that no page names the folder it was made in.
add_custom_command(OUTPUT ${suite_docs_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${SUITE_DOCS_DIR}/diagrams ${SUITE_DOCS_DIR}/handouts
  # A recording whose scene went wrong still draws (status 1); only a
  # recording the tour cannot read stops the build.
  COMMAND sh -c "\"$0\" --render docs/recordings --syscalls --diagrams \"$1\" >/dev/null || [ $? -eq 1 ]"
          $<TARGET_FILE:tour> ${SUITE_DOCS_DIR}/diagrams
  COMMAND ${CMAKE_COMMAND} -E env SUITE_BUILD_DIR=${PROJECT_BINARY_DIR}
          sh lab/handout --render docs/recordings ${SUITE_DOCS_DIR}/handouts
  COMMAND ${CMAKE_COMMAND} -E touch ${suite_docs_stamp}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DEPENDS tour ${suite_docs_recordings} ${suite_docs_pages} ${suite_docs_sheets} ${PROJECT_SOURCE_DIR}/lab/handout
  COMMENT "Drawing the diagrams and the handouts from docs/recordings"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${suite_docs_stamp})
# The handouts' PDFs, where there is a browser to print them.
find_program(SUITE_CHROMIUM NAMES chromium-headless-shell chromium chromium-browser)
