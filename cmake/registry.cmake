# Reads programs.registry into SUITE_PROGRAMS (the names, in the file's
# order) and, for each program NAME, SUITE_NAME_FOLDER, SUITE_NAME_SUBSYSTEM,
# SUITE_NAME_START, SUITE_NAME_LIBRARIES (a list), SUITE_NAME_CLIENTS and
# SUITE_NAME_MODEL;
# SUITE_SERVICE is the program that a super-server starts.
set(SUITE_REGISTRY ${PROJECT_SOURCE_DIR}/programs.registry)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SUITE_REGISTRY})

set(SUITE_PROGRAMS "")
file(STRINGS ${SUITE_REGISTRY} suite_registry_lines ENCODING UTF-8)
foreach(line IN LISTS suite_registry_lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  # A model may hold semicolons, which CMake's lists split on.
  string(REPLACE ";" "<semicolon>" line "${line}")
  string(REPLACE "|" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 7)
    message(FATAL_ERROR "programs.registry: not seven fields: ${line}")
  endif()
  set(values "")
  foreach(field IN LISTS fields)
    string(STRIP "${field}" field)
    list(APPEND values "${field}")
  endforeach()
  list(GET values 0 name)
  list(GET values 1 folder)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${folder}/${name}.cpp)
    message(FATAL_ERROR "programs.registry: ${name} has no source ${folder}/${name}.cpp")
  endif()
  list(GET values 5 clients)
  if(NOT clients MATCHES "^(at-once|table-1024|pool|one|-)$")
    message(FATAL_ERROR "programs.registry: ${name} serves clients \"${clients}\", "
                        "which is none of at-once, table-1024, pool, one and -")
  endif()
  list(APPEND SUITE_PROGRAMS ${name})
  set(index 1)
  foreach(key FOLDER SUBSYSTEM START LIBRARIES CLIENTS MODEL)
    list(GET values ${index} value)
    string(REPLACE "<semicolon>" ";" SUITE_${name}_${key} "${value}")
    math(EXPR index "${index} + 1")
  endforeach()
  string(REPLACE "," ";" SUITE_${name}_LIBRARIES "${SUITE_${name}_LIBRARIES}")
  if(SUITE_${name}_START STREQUAL "super-server")
    set(SUITE_SERVICE ${name})  # the program a super-server starts
  endif()
endforeach()
