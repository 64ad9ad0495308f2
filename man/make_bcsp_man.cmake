# bcsp(1): help2man over `bcsp --help`, with a section per subcommand from its own --help.
#   BCSP, HELP2MAN, GZIP, INCLUDE (extra sections), VERSION, OUT (the page, then OUT.gz)
set(ENV{BCSP_DEBUG} off)
set(ENV{BCSP_REGISTRY} ${OUT}.registry)  # --help reads no registry; never the user's
set(sections "[SUBCOMMANDS]\n")
foreach(sub demo emulate hci config version)
  execute_process(COMMAND ${BCSP} ${sub} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    continue()  # a subcommand this build does not have
  endif()
  # A backslash is roff's escape; a line that starts with a dot or quote would be a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
  string(APPEND sections ".SS \"bcsp ${sub}\"\n.nf\n${help}\n.fi\n")
endforeach()
file(READ ${INCLUDE} extra)
file(WRITE ${OUT}.include "${sections}\n${extra}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1
  "--name=BCSP transport tools: demonstration, controller emulator, HCI tool, configuration"
  --version-string=${VERSION} --include=${OUT}.include --output=${OUT} ${BCSP}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc}): ${err}")
endif()
execute_process(COMMAND ${GZIP} -9nf ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${OUT} failed")
endif()
