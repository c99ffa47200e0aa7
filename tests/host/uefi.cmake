# The UEFI start's pure conversions, included from tests/CMakeLists.txt:
# compiled in under the sanitizers (the list of uefi/sources.cmake) and run
# through tables.
set(UEFI_DIR ${CMAKE_CURRENT_LIST_DIR}/../../uefi)
include(${UEFI_DIR}/sources.cmake)

add_executable(uefi_convert_test
  ${CMAKE_CURRENT_LIST_DIR}/uefi_convert_test.cpp
  ${UEFI_CONVERT_SOURCES} ${BOOTINFO_SOURCES})
target_include_directories(uefi_convert_test PRIVATE ${UEFI_DIR} ${CMAKE_CURRENT_LIST_DIR}/../../include
  ${BOOTINFO_DIR})
target_compile_features(uefi_convert_test PRIVATE cxx_std_20)
target_compile_options(uefi_convert_test PRIVATE ${HOST_TEST_FLAGS})
target_link_options(uefi_convert_test PRIVATE -fsanitize=address,undefined)
target_link_libraries(uefi_convert_test PRIVATE GTest::gtest_main)
set_target_properties(uefi_convert_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
gtest_discover_tests(uefi_convert_test TEST_PREFIX "uefi." PROPERTIES LABELS host)
