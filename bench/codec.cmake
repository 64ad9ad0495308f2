# The codec benchmark: encoder, decoder, CRC and receive validation against memcpy.
add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp)
target_link_libraries(codec_bench PRIVATE bcsp_core bcsp_posix bcsp_platform_common
  benchmark::benchmark Threads::Threads)
# The packet builders shared with the codec's tests.
target_include_directories(codec_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
