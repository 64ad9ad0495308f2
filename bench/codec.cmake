# The codec benchmark: encoder, decoder, CRC and receive validation against memcpy.
add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp)
target_link_libraries(codec_bench PRIVATE bcsp_core bcsp_posix bcsp_platform_common
  benchmark::benchmark Threads::Threads)
