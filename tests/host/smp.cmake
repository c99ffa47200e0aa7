# The application processors' start-up (smp/sources.cmake), included from
# tests/CMakeLists.txt: the MADT reader over hostile tables, the processor
# records' layout, and the start-up's sequencing against a simulated local
# APIC.
include(${CMAKE_CURRENT_LIST_DIR}/../../smp/sources.cmake)

add_executable(smp_test
  ${CMAKE_CURRENT_LIST_DIR}/smp_test.cpp
  ${SMP_PURE_SOURCES})
target_include_directories(smp_test PRIVATE ${SMP_DIR} ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_compile_features(smp_test PRIVATE cxx_std_20)
target_compile_options(smp_test PRIVATE ${HOST_TEST_FLAGS})
target_link_options(smp_test PRIVATE -fsanitize=address,undefined)
target_link_libraries(smp_test PRIVATE GTest::gtest_main)
set_target_properties(smp_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
gtest_discover_tests(smp_test TEST_PREFIX "smp." PROPERTIES LABELS host)
