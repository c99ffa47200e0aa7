# The setup stage's C++ compiled a second time for the host (SETUP_HOST),
# against the simulated PC of tests/sim, and its GoogleTest suite.

set(STAGE_SIM_DIR ${CMAKE_CURRENT_LIST_DIR}/../sim)
set(STAGE_SETUP_DIR ${CMAKE_CURRENT_LIST_DIR}/../../setup)
set(STAGE_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)

add_library(setup_host STATIC
  ${SETUP_CXX_SOURCE_PATHS}
  ${STAGE_SIM_DIR}/sim.cpp
  ${STAGE_SIM_DIR}/firmware.cpp
  ${STAGE_SIM_DIR}/ports.cpp
  ${STAGE_SIM_DIR}/display.cpp
  ${STAGE_SIM_DIR}/processor.cpp)
target_compile_definitions(setup_host PUBLIC SETUP_HOST)
target_include_directories(setup_host PUBLIC
  ${STAGE_SETUP_DIR} ${STAGE_SIM_DIR} ${CMAKE_BINARY_DIR}/setup ${SETUP_INCLUDE_DIRS})
target_compile_features(setup_host PUBLIC cxx_std_20)
set_target_properties(setup_host PROPERTIES CXX_EXTENSIONS OFF)
# die() and protected_mode_jump() end a run by throwing: exceptions on.
target_compile_options(setup_host PUBLIC ${HOST_TEST_FLAGS} -fexceptions)
target_link_options(setup_host PUBLIC ${STAGE_SANITIZERS})

add_executable(stage_tests
  ${CMAKE_CURRENT_LIST_DIR}/stage_main_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_runtime_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_memory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_console_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_a20_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_pm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_cpu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_serial_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_video_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_video_order_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_vesa_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_biosmode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_builtin_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_records_test.cpp)
target_link_libraries(stage_tests PRIVATE setup_host GTest::gtest_main)
# Tests start from the header of the image the build just made.
target_compile_definitions(stage_tests PRIVATE SETUP_BIN_PATH="${CMAKE_BINARY_DIR}/setup.bin")
add_dependencies(stage_tests setup_bin)
gtest_discover_tests(stage_tests TEST_PREFIX "stage." PROPERTIES LABELS host TIMEOUT 120)
