# The boot-information records' builders (bootinfo/sources.cmake), included
# from tests/CMakeLists.txt: compiled in under the sanitizers and run
# through tables.
include(${CMAKE_CURRENT_LIST_DIR}/../../bootinfo/sources.cmake)

add_executable(bootinfo_test
  ${CMAKE_CURRENT_LIST_DIR}/bootinfo_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bootinfo_regions_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bootinfo_acpi_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bootinfo_smbios_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bootinfo_clock_test.cpp
  ${BOOTINFO_SOURCES})
target_include_directories(bootinfo_test PRIVATE ${BOOTINFO_DIR} ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_compile_features(bootinfo_test PRIVATE cxx_std_20)
target_compile_options(bootinfo_test PRIVATE ${HOST_TEST_FLAGS})
target_link_options(bootinfo_test PRIVATE -fsanitize=address,undefined)
target_link_libraries(bootinfo_test PRIVATE GTest::gtest_main)
set_target_properties(bootinfo_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
gtest_discover_tests(bootinfo_test TEST_PREFIX "bootinfo." PROPERTIES LABELS host)

# The builders with the stage's 16-bit code generation: no call to a
# routine the stage lacks.
# The stage is always GCC's (cmake/gnu-compiler.sh): so is this build.
add_test(NAME bootinfo.stage_build
  COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DWRAP=${PROJECT_SOURCE_DIR}/cmake/gnu-compiler.sh
          -DNM=${CMAKE_NM}
          "-DINCLUDES=${BOOTINFO_DIR};${CMAKE_CURRENT_LIST_DIR}/../../include"
          "-DSOURCES=${BOOTINFO_SOURCES};${CMAKE_CURRENT_LIST_DIR}/bootinfo_stage_probe.cpp"
          -DOUT=${CMAKE_CURRENT_BINARY_DIR}/bootinfo_stage_build
          -P ${CMAKE_CURRENT_LIST_DIR}/bootinfo_stage_build.cmake)
set_tests_properties(bootinfo.stage_build PROPERTIES LABELS host)
