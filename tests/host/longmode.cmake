# The long-mode entry's host tests, included from tests/CMakeLists.txt: the
# kernel's base, the page-table builder, the memory-map check and the early
# fault report's word and gates compiled in under the sanitizers, the
# builder's tables walked.
set(LONGMODE_DIR ${CMAKE_CURRENT_LIST_DIR}/../../longmode)

add_executable(longmode_test
  ${CMAKE_CURRENT_LIST_DIR}/longmode_test.cpp
  ${LONGMODE_DIR}/base.cpp
  ${LONGMODE_DIR}/pagetables.cpp
  ${LONGMODE_DIR}/memory_check.cpp
  ${LONGMODE_DIR}/fault_report.cpp)
target_include_directories(longmode_test PRIVATE ${LONGMODE_DIR} ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_compile_features(longmode_test PRIVATE cxx_std_20)
target_compile_options(longmode_test PRIVATE ${HOST_TEST_FLAGS})
target_link_options(longmode_test PRIVATE -fsanitize=address,undefined)
target_link_libraries(longmode_test PRIVATE GTest::gtest_main)
set_target_properties(longmode_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
gtest_discover_tests(longmode_test TEST_PREFIX "longmode." PROPERTIES LABELS host)

# mkboot's own tests compile the image logic in: with it, the long-mode
# entry and the UEFI start program it carries.
if(TARGET mkboot_test)
  target_link_libraries(mkboot_test PRIVATE longmode_tables longmode_blob uefi_start_blob)
endif()

# The 64-bit kernel rules of mkboot and the long-mode entry it adds, read
# back from images built with the project's setup image.
set(LONGMODE_TOOLS_DIR ${CMAKE_CURRENT_LIST_DIR}/../../tools)
add_executable(elf64_test ${CMAKE_CURRENT_LIST_DIR}/elf64_test.cpp ${MKBOOT_SOURCES})
target_include_directories(elf64_test PRIVATE ${LONGMODE_TOOLS_DIR})
target_compile_features(elf64_test PRIVATE cxx_std_20)
target_compile_options(elf64_test PRIVATE ${HOST_TEST_FLAGS})
target_link_options(elf64_test PRIVATE -fsanitize=address,undefined)
target_link_libraries(elf64_test PRIVATE longmode_tables longmode_blob uefi_start_blob GTest::gtest_main)
target_compile_definitions(elf64_test PRIVATE SETUP_BIN_PATH="${CMAKE_BINARY_DIR}/setup.bin")
set_target_properties(elf64_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
if(TARGET setup_bin)
  add_dependencies(elf64_test setup_bin)
endif()
gtest_discover_tests(elf64_test TEST_PREFIX "mkboot64." PROPERTIES LABELS host)
