# The UEFI start program, included from tests/CMakeLists.txt: the zero-page
# builder, the check of the loaded image and the initrd= word (uefi/convert/),
# and the whole program (uefi/start/) against a firmware of the test's own,
# compiled for the host under the sanitizers with the conversions they call
# (the lists of uefi/sources.cmake).
set(USTART_DIR ${CMAKE_CURRENT_LIST_DIR}/../../uefi)
include(${USTART_DIR}/sources.cmake)
add_executable(uefi_start_test
  ${CMAKE_CURRENT_LIST_DIR}/uefi_start_test.cpp ${CMAKE_CURRENT_LIST_DIR}/uefi_start_flow_test.cpp
  ${UEFI_START_SOURCES} ${UEFI_CONVERT_SOURCES} ${BOOTINFO_SOURCES})
target_include_directories(uefi_start_test PRIVATE ${USTART_DIR} ${CMAKE_CURRENT_LIST_DIR}/../../include
  ${BOOTINFO_DIR})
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
