# What the two mingw-w64 toolchains share; BCSP_MINGW_TRIPLE names the target.
set(CMAKE_SYSTEM_NAME Windows)
if(BCSP_MINGW_TRIPLE MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()
# The thread model of the compiler's runtime. posix (the default): std::thread and std::mutex,
# which the tests and the emulator use (Debian's GCC 12 win32 model has neither), on the static
# winpthreads. win32: no C++ thread support beyond thread_local and static locals, and no
# winpthreads, whose thread control calls (SuspendThread, SetThreadContext, SetSystemTime...)
# would stand in the DLL's imports; the posix tree builds bcsp.dll in a win32 tree of its own
# (src/CMakeLists.txt).
if(NOT DEFINED BCSP_MINGW_THREADS)
  set(BCSP_MINGW_THREADS posix)
endif()
if(NOT BCSP_MINGW_THREADS MATCHES "^(posix|win32)$")
  message(FATAL_ERROR "BCSP_MINGW_THREADS is posix or win32, not \"${BCSP_MINGW_THREADS}\"")
endif()
# The compiler checks run in trees of their own, which get the choice only through this list.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BCSP_MINGW_TRIPLE BCSP_MINGW_THREADS)
set(CMAKE_C_COMPILER ${BCSP_MINGW_TRIPLE}-gcc-${BCSP_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${BCSP_MINGW_TRIPLE}-g++-${BCSP_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${BCSP_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${BCSP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime (libgcc, libstdc++, and winpthread in the posix model) is linked
# statically into every program and into bcsp.dll, so they run on a Windows machine or a Wine
# prefix that has none of mingw's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# ctest and the test discovery run the programs through a wrapper that starts Wine in a
# prefix of this build tree (build/.../wine/prefix, never ~/.wine), quietly, and makes the
# prefix on first use. BCSP_WINEPREFIX in the environment names another prefix.
# 64-bit programs go to Wine's 64-bit loader itself: Debian's `wine` picks the 32-bit loader
# once wine32 is installed, and that one cannot start a program in a prefix made 64-bit only
# (before wine32 came), failing with "could not load kernel32.dll".
if(BCSP_MINGW_TRIPLE MATCHES "^x86_64")
  find_program(BCSP_WINE NAMES wine64 wine PATHS /usr/lib/wine)
else()
  find_program(BCSP_WINE NAMES wine)
endif()
if(BCSP_WINE)
  set(BCSP_WINE_RUN ${CMAKE_BINARY_DIR}/wine/run)
  file(CONFIGURE OUTPUT ${BCSP_WINE_RUN} @ONLY CONTENT [=[
#!/bin/sh
# Runs a Windows program of this build under Wine in the build's private prefix.
prefix="${BCSP_WINEPREFIX:-@CMAKE_BINARY_DIR@/wine/prefix}"
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}"
# No prompt for Wine's .NET and HTML engines, which nothing here uses.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$prefix/.bcsp-ready" ]; then
  # First use: one process makes the prefix while any others wait for it. Windows need no X
  # server: the null display driver, which the prefix's desktop takes when it starts again.
  # The session is then started anew with its output on /dev/null, so Wine's background
  # processes hold no test's pipe.
  mkdir -p "$prefix"
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/.bcsp-ready" ] ||
    { "@BCSP_WINE@" wineboot --init >/dev/null 2>&1 &&
      "@BCSP_WINE@" reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f \
        >/dev/null 2>&1 && { wineserver -k 2>/dev/null; true; } &&
      "@BCSP_WINE@" wineboot >/dev/null 2>&1 && touch "$WINEPREFIX/.bcsp-ready"; }'
fi
# Debian's Wine has no preloader to keep the low address space free, and its loader is not
# position-independent (at 0x7d000000): with address randomisation the kernel starts the
# loader's heap anywhere in the 1 GB above it, and in about one start of 3,000 the heap is
# where Wine must map the shared user data (0x7ffe0000; heaps seen from 0x81a75000 to
# 0xb93cb000), and the process ends at once ("failed to map the shared user data: c0000018",
# exit code 1, nothing printed with WINEDEBUG=-all). Without randomisation (`setarch -R`) the
# heap is at 0x7d005000 at every start.
wine="@BCSP_WINE@"
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  set -- setarch "$(uname -m)" -R "$wine" "$@"
else
  set -- "$wine" "$@"
fi
# Under load a process that still has threads when it exits is sometimes ended by Wine as it
# goes, after its last output: SIGKILL (status 137, about one in 1,000 runs of the timer
# tests, whose timer thread may still be held at exit) or, rarer, exit code 1 (presumably
# the same end by another path). A test program whose own gtest report, written as
# RUN_ALL_TESTS returns, says every test passed has passed; any other status or report keeps
# its status (a gtest failure writes failures="N" and exits 1 itself).
if [ -n "${GTEST_OUTPUT-}" ] || ! report=$(mktemp "${TMPDIR:-/tmp}/bcsp-wine.XXXXXX"); then
  exec "$@"
fi
# Under load such a process has also been seen to stay, its report written, until ctest's
# time-out: it is ended 30 s after its report appears, and judged by the report as above.
GTEST_OUTPUT="xml:Z:$report" "$@" &
child=$!
trap 'kill -9 "$child" 2>/dev/null' HUP INT TERM
(
  while kill -0 "$child" 2>/dev/null; do
    if [ -s "$report" ]; then
      sleep 30
      kill -9 "$child" 2>/dev/null
      exit 0
    fi
    sleep 1
  done
) >/dev/null 2>&1 &
watchdog=$!
wait "$child"
rc=$?
kill "$watchdog" 2>/dev/null
if { [ "$rc" -eq 137 ] || [ "$rc" -eq 1 ]; } &&
  grep -q '<testsuites [^>]*failures="0"[^>]* errors="0"' "$report" 2>/dev/null; then
  echo "wine: ended with status $rc at exit after every test passed (Wine, under load)" >&2
  rc=0
fi
rm -f "$report"
exit "$rc"
]=])
  file(CHMOD ${BCSP_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BCSP_WINE_RUN})
endif()
