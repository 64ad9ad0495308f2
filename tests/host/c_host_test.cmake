# Installs the library into a fresh prefix, builds the C host program against the installed
# files only (MODE pkgconfig: pkg-config flags; MODE cmake: find_package in a separate
# project), and runs it on a pseudo-terminal against the scripted controller.
# Variables: BUILD_DIR, WORK_DIR, MODE, HOST_SOURCE, CONSUMER_DIR, PEER, C_COMPILER, SANITIZE,
# and for another target the build's C_FLAGS (e.g. -m32), TOOLCHAIN_FILE (for the consumer
# project) and EMULATOR (the command that runs target programs, a list).
cmake_minimum_required(VERSION 3.24)

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok\n${out}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run_checked("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component runtime)
run_checked("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component bcsp)

separate_arguments(target_flags UNIX_COMMAND "${C_FLAGS}")
set(san_flags "")
if(SANITIZE)
  set(san_flags -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
endif()

if(MODE STREQUAL "pkgconfig")
  file(GLOB_RECURSE pc_files ${prefix}/*/bcsp.pc)
  list(LENGTH pc_files pc_count)
  if(NOT pc_count EQUAL 1)
    message(FATAL_ERROR "expected one installed bcsp.pc, found: ${pc_files}")
  endif()
  get_filename_component(pc_dir ${pc_files} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND pkg-config --cflags --libs bcsp RESULT_VARIABLE rc
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND pkg-config --variable=libdir bcsp
    OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT flags MATCHES "-I${prefix}/" OR NOT flags MATCHES "-lbcsp")
    message(FATAL_ERROR "pkg-config does not point into the prefix: '${flags}'")
  endif()
  file(REAL_PATH ${libdir} libdir)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(program ${WORK_DIR}/host_program)
  run_checked("compile with pkg-config" ${C_COMPILER} ${target_flags} -std=c11 -Wall -Wextra
    -Wpedantic -Werror ${san_flags} ${HOST_SOURCE} ${flags} -pthread -Wl,-rpath,${libdir} -o ${program})
else()
  string(JOIN " " c_flags ${target_flags} ${san_flags})
  set(toolchain "")
  if(TOOLCHAIN_FILE)
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
  endif()
  run_checked("configure with find_package" ${CMAKE_COMMAND} -S ${CONSUMER_DIR}
    -B ${WORK_DIR}/consumer ${toolchain} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${c_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${c_flags}"
    -DHOST_PROGRAM_SOURCE=${HOST_SOURCE})
  run_checked("build with find_package" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
  set(program ${WORK_DIR}/consumer/host_program)
endif()

if(EMULATOR)
  # The peer starts the program itself: give it a script that runs it through the emulator.
  set(words "")
  foreach(w ${EMULATOR} ${program})
    string(APPEND words " '${w}'")
  endforeach()
  file(WRITE ${WORK_DIR}/emulated/host_program "#!/bin/sh\nexec${words} \"$@\"\n")
  file(CHMOD ${WORK_DIR}/emulated/host_program PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(program ${WORK_DIR}/emulated/host_program)
endif()
run_checked("host program on a pseudo-terminal" ${EMULATOR} ${PEER} ${program})
