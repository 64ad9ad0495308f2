# Reading the tab-separated data tables of the tools in `cmake -P` generator scripts.
#
# read_table(PATH FIELDS OUT): the rows of PATH, comment ("#") and blank lines left out, each
# as "LINE@TAB@FIELD@TAB@..." with exactly FIELDS fields (a row with another count stops the
# build, naming PATH:LINE). ';' and brackets are held as markers so that CMake's list
# splitting leaves the text alone; table_text() gives a field's text back.
# table_error(TEXT): stop the script with TEXT as one "path:line: ..." line on stderr. CMake
# wraps a FATAL_ERROR's text to the terminal width, which splits a long path's diagnostic
# across lines where editors and test regexes no longer find it.
function(table_error text)
  message(NOTICE "${text}")
  message(FATAL_ERROR "table rejected (see the line above)")
endfunction()

function(read_table path fields out)
  file(STRINGS ${path} rows ENCODING UTF-8)
  math(EXPR tabs_expected "${fields} - 1")
  set(kept "")
  set(line 0)
  foreach(row IN LISTS rows)
    math(EXPR line "${line} + 1")
    if(row MATCHES "^#" OR row STREQUAL "")
      continue()
    endif()
    string(REPLACE ";" "@SC@" row "${row}")
    string(REPLACE "[" "@LB@" row "${row}")
    string(REPLACE "]" "@RB@" row "${row}")
    string(REPLACE "\t" "@TAB@" row "${row}")
    string(REGEX MATCHALL "@TAB@" tabs "${row}")
    list(LENGTH tabs count)
    if(NOT count EQUAL tabs_expected)
      math(EXPR count "${count} + 1")
      table_error("${path}:${line}: ${count} fields, ${fields} expected (tab-separated)")
    endif()
    list(APPEND kept "${line}@TAB@${row}")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# table_fields(ROW OUT): the row as a list: its line number, then its fields.
function(table_fields row out)
  string(REPLACE "@TAB@" ";" fields "${row}")
  set(${out} "${fields}" PARENT_SCOPE)
endfunction()

function(table_text text out)
  string(REPLACE "@SC@" ";" text "${text}")
  string(REPLACE "@LB@" "[" text "${text}")
  string(REPLACE "@RB@" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Only a changed table rewrites its output, so an unchanged one rebuilds nothing.
function(write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()
