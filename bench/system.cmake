# The system benchmark: libbcsp (the shared library) on pseudo-terminals against the controller
# emulator and a scripted peer; goodput, turnarounds, round trips and CPU per megabyte.
if(TARGET bcsp_emulator)
  add_executable(system_bench ${CMAKE_CURRENT_LIST_DIR}/system_bench.cpp)
  # libbcsp first, so the public functions resolve to the shared library; the static core and
  # backend after it serve only the emulator and the scripted peer (codec, allocator).
  target_link_libraries(system_bench PRIVATE bcsp bcsp_emulator bcsp_core bcsp_posix
    bcsp_platform_common Threads::Threads)
endif()
