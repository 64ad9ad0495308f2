# Runs the bcsp program with ARGS and checks what a user would see.
#   EXPECT=help: exit 0, usage text on stdout, nothing on stderr.
#   EXPECT=fail: non-zero exit, exactly one non-empty line on stderr beginning "bcsp".
# EMULATOR: the cross build's emulator command (a list), empty for a native build.
execute_process(COMMAND ${EMULATOR} ${BCSP} ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 20)
if(EXPECT STREQUAL "help")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "bcsp ${ARGS}: exit ${rc}, expected 0\n${err}")
  endif()
  if(NOT out MATCHES "Usage:" OR NOT out MATCHES "--help")
    message(FATAL_ERROR "bcsp ${ARGS}: no usage text on stdout:\n${out}")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "bcsp ${ARGS}: unexpected stderr:\n${err}")
  endif()
else()
  if(rc EQUAL 0)
    message(FATAL_ERROR "bcsp ${ARGS}: exit 0, expected a failure")
  endif()
  string(REGEX MATCHALL "\n" newlines "${err}")
  list(LENGTH newlines lines)
  if(NOT lines EQUAL 1 OR NOT err MATCHES "^bcsp[^\n]+\n$")
    message(FATAL_ERROR "bcsp ${ARGS}: stderr is not one reason line:\n${err}")
  endif()
endif()
