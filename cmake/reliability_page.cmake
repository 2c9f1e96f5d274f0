# cmake -DPAGE=docs/reliability.md -DOUT=FILE -DGUARDS=FILE [-DSWEEP=FILE] -P reliability_page.cmake
# The reliability page with its tables: each table goes between the page's
# two lines that mark its place, "<!-- THE TABLE: made by the build -->" and
# "<!-- The end of THE TABLE -->". A build without the tests has no sweep's
# table, and the page says so there.
file(READ ${PAGE} page)
function(put_table mark end_mark from otherwise)
  set(begin_line "<!-- ${mark}: made by the build -->\n")
  set(end_line "<!-- The end of ${end_mark} -->\n")
  string(FIND "${page}" "${begin_line}" begin)
  string(FIND "${page}" "${end_line}" end)
  if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
    message(FATAL_ERROR "${PAGE} does not mark the place of ${end_mark}: ${begin_line}${end_line}")
  endif()
  if(from AND EXISTS ${from})
    file(READ ${from} table)
  else()
    set(table "${otherwise}\n")
  endif()
  string(LENGTH "${begin_line}" skip)
  math(EXPR after "${begin} + ${skip}")
  string(SUBSTRING "${page}" 0 ${after} head)
  string(SUBSTRING "${page}" ${end} -1 tail)
  set(page "${head}${table}${tail}" PARENT_SCOPE)
endfunction()
put_table("The table of guards" "the table of guards" "${GUARDS}" "")
put_table("The fault sweep's table" "the fault sweep's table" "${SWEEP}"
          "This build has no tests, which hold the sweep's cases: it made no table of them.")
file(WRITE ${OUT}.new "${page}")
file(COPY_FILE ${OUT}.new ${OUT})
file(REMOVE ${OUT}.new)
