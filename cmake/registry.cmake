# Reads programs.registry into SUITE_PROGRAMS (the names, in the file's
# order) and, for each program NAME, SUITE_NAME_FOLDER, SUITE_NAME_SUBSYSTEM,
# SUITE_NAME_START, SUITE_NAME_LIBRARIES (a list), SUITE_NAME_CLIENTS,
# SUITE_NAME_KIND, SUITE_NAME_WIRE, SUITE_NAME_HOSTS (a list) and
# SUITE_NAME_MODEL; SUITE_SERVICE is the program that a super-server starts.
# It writes the same lines, tab-separated, to programs.tsv in the build,
# which is what the shell tools (tour/run, lab/grade, bench/run) read.
set(SUITE_REGISTRY ${PROJECT_SOURCE_DIR}/programs.registry)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SUITE_REGISTRY})

set(SUITE_PROGRAMS "")
set(suite_registry_tsv "")
file(STRINGS ${SUITE_REGISTRY} suite_registry_lines ENCODING UTF-8)
foreach(line IN LISTS suite_registry_lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  # A model may hold semicolons, which CMake's lists split on.
  string(REPLACE ";" "<semicolon>" line "${line}")
  string(REPLACE "|" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 10)
    message(FATAL_ERROR "programs.registry: not ten fields: ${line}")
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
  list(GET values 6 kind)
  if(NOT kind MATCHES "^(thread-per-connection|process-per-connection|process-pool|thread-pool|readiness-loop|ring|busy-loop|one-at-a-time|-)$")
    message(FATAL_ERROR "programs.registry: ${name} is of kind \"${kind}\", which the header does not list")
  endif()
  list(GET values 7 wire)
  list(GET values 8 hosts)
  if(clients STREQUAL "-")
    if(NOT wire STREQUAL "-" OR NOT hosts STREQUAL "-")
      message(FATAL_ERROR "programs.registry: ${name} serves no clients, so its wire and hosts are -")
    endif()
  else()
    if(NOT wire MATCHES "^(echo-text|echo-block|chat-line|chat-frame)$")
      message(FATAL_ERROR "programs.registry: ${name} serves clients on the wire \"${wire}\", "
                          "which is none of echo-text, echo-block, chat-line and chat-frame")
    endif()
    if(NOT hosts MATCHES "^(127\\.0\\.0\\.1|::1)(,(127\\.0\\.0\\.1|::1))*$")
      message(FATAL_ERROR "programs.registry: ${name} is reached on \"${hosts}\", "
                          "which is not a list of loopback addresses (127.0.0.1, ::1)")
    endif()
  endif()
  list(APPEND SUITE_PROGRAMS ${name})
  string(REPLACE ";" "\t" tab_line "${values}")
  string(REPLACE "<semicolon>" ";" tab_line "${tab_line}")
  string(APPEND suite_registry_tsv "${tab_line}\n")
  set(index 1)
  foreach(key FOLDER SUBSYSTEM START LIBRARIES CLIENTS KIND WIRE HOSTS MODEL)
    list(GET values ${index} value)
    string(REPLACE "<semicolon>" ";" SUITE_${name}_${key} "${value}")
    math(EXPR index "${index} + 1")
  endforeach()
  string(REPLACE "," ";" SUITE_${name}_LIBRARIES "${SUITE_${name}_LIBRARIES}")
  string(REPLACE "," ";" SUITE_${name}_HOSTS "${SUITE_${name}_HOSTS}")
  if(SUITE_${name}_START STREQUAL "super-server")
    set(SUITE_SERVICE ${name})  # the program a super-server starts
  endif()
endforeach()

# The shell tools' copy: two comment lines, the second naming the columns,
# then each program's fields as the registry has them, tab-separated.
# Configuring writes it, so it is there before anything is built.
file(WRITE ${CMAKE_BINARY_DIR}/programs.tsv
  "# Made by the build from programs.registry, whose header explains the columns; edit that file, not this one.\n"
  "# name\tfolder\tsubsystem\tstart\tlibraries\tclients\tkind\twire\thosts\tmodel\n"
  "${suite_registry_tsv}")
