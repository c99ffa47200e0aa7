# The UEFI start program, included from tests/CMakeLists.txt: its pure
# parts (the zero-page builder, the check of the loaded image, the initrd=
# word) and the whole program against a firmware of the test's own, compiled
# for the host under the sanitizers with the conversions they call.
set(USTART_DIR ${CMAKE_CURRENT_LIST_DIR}/../../uefi)
add_executable(uefi_start_test
  ${CMAKE_CURRENT_LIST_DIR}/uefi_start_test.cpp ${CMAKE_CURRENT_LIST_DIR}/uefi_start_flow_test.cpp
  ${USTART_DIR}/start/start.cpp ${USTART_DIR}/start/zeropage.cpp ${USTART_DIR}/convert.cpp)
target_include_directories(uefi_start_test PRIVATE
  ${USTART_DIR} ${USTART_DIR}/start ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_compile_features(uefi_start_test PRIVATE cxx_std_20)
target_compile_options(uefi_start_test PRIVATE ${HOST_TEST_FLAGS})
target_link_options(uefi_start_test PRIVATE -fsanitize=address,undefined)
target_link_libraries(uefi_start_test PRIVATE GTest::gtest_main)
target_compile_definitions(uefi_start_test PRIVATE SETUP_BIN_PATH="${CMAKE_BINARY_DIR}/setup.bin")
set_target_properties(uefi_start_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
if(TARGET setup_bin)
  add_dependencies(uefi_start_test setup_bin)
endif()
gtest_discover_tests(uefi_start_test TEST_PREFIX "ustart." PROPERTIES LABELS host)
