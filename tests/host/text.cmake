# The text library's host tests (strings and numbers, the formatter, the
# command-line scanner), built against the stage's host library, and the
# fuzz targets of tests/fuzz. Included from tests/CMakeLists.txt.

include(${CMAKE_CURRENT_LIST_DIR}/../fuzz/fuzz.cmake)

if(NOT TARGET setup_host)
  message(WARNING "no setup_host library (tests/host/stage.cmake): no text library host tests")
  return()
endif()

add_executable(text_tests
  ${CMAKE_CURRENT_LIST_DIR}/text_string_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_printf_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_cmdline_test.cpp)
target_link_libraries(text_tests PRIVATE setup_host GTest::gtest_main)
# The main-sequence case starts from the header of the image just built.
target_compile_definitions(text_tests PRIVATE SETUP_BIN_PATH="${CMAKE_BINARY_DIR}/setup.bin")
add_dependencies(text_tests setup_bin)
gtest_discover_tests(text_tests TEST_PREFIX "text." PROPERTIES LABELS host TIMEOUT 60)
