# The long-mode entry's host tests, included from tests/CMakeLists.txt: the
# page-table builder compiled in under the sanitizers, its tables walked.
set(LONGMODE_DIR ${CMAKE_CURRENT_LIST_DIR}/../../longmode)

add_executable(longmode_test
  ${CMAKE_CURRENT_LIST_DIR}/longmode_test.cpp
  ${LONGMODE_DIR}/pagetables.cpp)
target_include_directories(longmode_test PRIVATE ${LONGMODE_DIR} ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_compile_features(longmode_test PRIVATE cxx_std_20)
target_compile_options(longmode_test PRIVATE ${HOST_TEST_FLAGS})
target_link_options(longmode_test PRIVATE -fsanitize=address,undefined)
target_link_libraries(longmode_test PRIVATE GTest::gtest_main)
set_target_properties(longmode_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
gtest_discover_tests(longmode_test TEST_PREFIX "longmode." PROPERTIES LABELS host)

# mkboot's own tests compile the image logic in: with it, the 64-bit
# kernel support and the long-mode entry it carries.
if(TARGET mkboot_test)
  target_sources(mkboot_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../tools/elf64.cpp)
  target_link_libraries(mkboot_test PRIVATE longmode_tables longmode_blob)
endif()
