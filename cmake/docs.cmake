# The release's documents that are drawn, made by every build (in a few
# seconds) from the recordings of one run of the tour kept in
# docs/recordings (tour/run --handout --record docs/recordings makes them
# again): each recorded program's diagram, as the README may link it from
# docs/diagrams, into BUILD/docs/diagrams; and its handout, HTML and PDF with
# its diagram and their style, into BUILD/docs/handouts, which the package
# installs. lab/handout draws each diagram once, for both.
# Nothing runs a program. Without headless Chromium (SUITE_CHROMIUM, found
# once here, which lab/handout reads from the cache) the handouts are HTML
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
# The handouts' PDFs, where there is a browser to print them: the one
# decision the build, lab/handout, the package and its tests go by.
find_program(SUITE_CHROMIUM NAMES chromium-headless-shell chromium chromium-browser)
# The paths the commands are given are the source tree's own, relative, so
# that no page names the folder it was made in.
add_custom_command(OUTPUT ${suite_docs_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${SUITE_DOCS_DIR}/diagrams ${SUITE_DOCS_DIR}/handouts
  # A recording whose scene went wrong still draws; only a recording the
  # tour cannot read stops the build.
  COMMAND ${CMAKE_COMMAND} -E env SUITE_BUILD_DIR=${PROJECT_BINARY_DIR}
          sh lab/handout --diagrams ${SUITE_DOCS_DIR}/diagrams --render docs/recordings ${SUITE_DOCS_DIR}/handouts
  COMMAND ${CMAKE_COMMAND} -E touch ${suite_docs_stamp}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DEPENDS tour ${suite_docs_recordings} ${suite_docs_pages} ${suite_docs_sheets} ${PROJECT_SOURCE_DIR}/lab/handout
  COMMENT "Drawing the diagrams and the handouts from docs/recordings"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${suite_docs_stamp})

# The reliability page, BUILD/docs/reliability.md, which the package
# installs: docs/reliability.md with its tables put in where it marks them,
# each made from what declares its rows, so that no program writes a row of
# its own. The table of guards is the tour's (tour --render docs/recordings
# --guard-table: each lesson's guards, with what their recorded runs saw);
# the sweep's table of cases is the fault tests' (tests/faults/fault_table),
# where the tests are built.
set(SUITE_DOCS_FAULT_TABLE ${SUITE_DOCS_DIR}/fault-sweep.md)
set(suite_docs_guard_table ${SUITE_DOCS_DIR}/guards.md)
set(SUITE_DOCS_RELIABILITY ${SUITE_DOCS_DIR}/reliability.md)
# Called once every folder has been read, when it is known whether the
# tests, and so the sweep's table, are built.
function(suite_docs_reliability_page)
  set(tables -DGUARDS=${suite_docs_guard_table})
  set(made "")
  if(TARGET fault_sweep_table)
    list(APPEND tables -DSWEEP=${SUITE_DOCS_FAULT_TABLE})
    list(APPEND made ${SUITE_DOCS_FAULT_TABLE})
  endif()
  add_custom_command(OUTPUT ${SUITE_DOCS_RELIABILITY}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SUITE_DOCS_DIR}
    COMMAND sh -c "\"$0\" --render docs/recordings --guard-table >\"$1\"" $<TARGET_FILE:tour> ${suite_docs_guard_table}
    COMMAND ${CMAKE_COMMAND} -DPAGE=docs/reliability.md -DOUT=${SUITE_DOCS_RELIABILITY} ${tables}
            -P ${PROJECT_SOURCE_DIR}/cmake/reliability_page.cmake
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DEPENDS tour ${suite_docs_recordings} ${PROJECT_SOURCE_DIR}/docs/reliability.md
            ${PROJECT_SOURCE_DIR}/cmake/reliability_page.cmake ${made}
    BYPRODUCTS ${suite_docs_guard_table}
    COMMENT "Making the reliability page and its tables"
    VERBATIM)
  add_custom_target(reliability_page ALL DEPENDS ${SUITE_DOCS_RELIABILITY})
  if(TARGET fault_sweep_table)
    add_dependencies(reliability_page fault_sweep_table)
  endif()
  add_dependencies(docs reliability_page)
endfunction()
cmake_language(DEFER CALL suite_docs_reliability_page)
