# bcsp_api_functions(OUT HEADER): the names of the functions HEADER exports (the lines that
# begin with BCSP_API or BCSP_EXT_API), in their order. Used by the manual pages' build and
# by the tests that check them.
function(bcsp_api_functions out header)
  file(STRINGS ${header} lines REGEX "^BCSP_(EXT_)?API ")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "([A-Za-z0-9_]+)\\(")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# bcsp_subcommands(OUT HELP): the subcommands `bcsp --help` lists (text HELP).
function(bcsp_subcommands out help)
  string(REGEX REPLACE ".*\nSubcommands:\n" "" subs "${help}")
  string(REGEX MATCHALL "\n  [a-z]+ " subs "\n${subs}")
  set(names "")
  foreach(sub IN LISTS subs)
    string(STRIP "${sub}" sub)
    list(APPEND names ${sub})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
