# The registry benchmark: what a first and a later open's reading of a 1 MiB registry file
# costs, for files of several shapes, and one pass of the scanner alone. POSIX only.
if(TARGET bcsp_posix)
  add_executable(registry_bench ${CMAKE_CURRENT_LIST_DIR}/registry_bench.cpp
    ${PROJECT_SOURCE_DIR}/tests/fixtures/counting_heap.cpp)
  target_include_directories(registry_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(registry_bench PRIVATE bcsp_core bcsp_posix bcsp_platform_common
    Threads::Threads)
endif()
