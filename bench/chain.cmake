# The chain benchmark: throughput host -> BCSP -> emulator -> btvirt -> radio and back, beside
# the BCSP link alone. Runs the bcsp program, btvirt and the e2e tests' bt_host as processes.
if(TARGET bcsp_emulator AND TARGET bcsp_cli AND TARGET e2e_bt_host)
  add_executable(chain_bench ${CMAKE_CURRENT_LIST_DIR}/chain_bench.cpp
    ${PROJECT_SOURCE_DIR}/tests/fixtures/child_process.cpp
    ${PROJECT_SOURCE_DIR}/tests/fixtures/unix_socket.cpp)
  target_include_directories(chain_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # libbcsp first, so the public functions resolve to the shared library.
  target_link_libraries(chain_bench PRIVATE bcsp bcsp_emulator bcsp_core bcsp_posix
    bcsp_platform_common Threads::Threads)
  add_dependencies(chain_bench bcsp_cli e2e_bt_host)
  target_compile_definitions(chain_bench PRIVATE
    BCSP_CLI_PATH="$<TARGET_FILE:bcsp_cli>"
    BT_HOST_PATH="$<TARGET_FILE:e2e_bt_host>"
    BCSP_DEFAULT_BTVIRT_SH="${PROJECT_SOURCE_DIR}/../shared/tools/btvirt.sh"
    GATT_SESSION_SH="${PROJECT_SOURCE_DIR}/tests/e2e/npm/gatt_session.sh"
    NPM_CI_SH="${PROJECT_SOURCE_DIR}/tests/e2e/npm/npm_ci.sh"
    NPM_DIR="${PROJECT_BINARY_DIR}/tests/e2e/npm")
endif()
