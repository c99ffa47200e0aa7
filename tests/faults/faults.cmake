# The fault campaign: the stage's C++ on a fault-injecting simulated PC
# (seeded generator, invariants after every run, under the address and
# undefined-behaviour sanitizers of the host library), its command, the
# regression table of seeds that once broke an invariant, and a bounded
# run in the suite (label faults). scripts/faults.sh runs longer campaigns.
# Included from tests/CMakeLists.txt.

if(NOT TARGET setup_host)
  message(WARNING "no setup_host library (tests/host/stage.cmake): no fault campaign")
  return()
endif()

set(FAULTS_DIR ${CMAKE_CURRENT_LIST_DIR})
# Seeds of the bounded run in the suite, on two workers: about 20 s.
set(FAULTS_SUITE_SEEDS 10000 CACHE STRING "Seeds the fault campaign runs in the test suite")

add_library(fault_pc STATIC
  ${FAULTS_DIR}/generator.cpp ${FAULTS_DIR}/invariants.cpp ${FAULTS_DIR}/run.cpp)
target_link_libraries(fault_pc PUBLIC setup_host)
target_include_directories(fault_pc PUBLIC ${FAULTS_DIR})

add_executable(fault_campaign ${FAULTS_DIR}/campaign.cpp)
target_link_libraries(fault_campaign PRIVATE fault_pc)
target_compile_definitions(fault_campaign PRIVATE SETUP_BIN_PATH="${CMAKE_BINARY_DIR}/setup.bin")
add_dependencies(fault_campaign setup_bin)

add_executable(fault_regressions ${FAULTS_DIR}/regressions_test.cpp)
target_link_libraries(fault_regressions PRIVATE fault_pc GTest::gtest_main)
target_compile_definitions(fault_regressions PRIVATE SETUP_BIN_PATH="${CMAKE_BINARY_DIR}/setup.bin")
add_dependencies(fault_regressions setup_bin)
gtest_discover_tests(fault_regressions TEST_PREFIX "faults." PROPERTIES LABELS faults TIMEOUT 120)

add_test(NAME faults.campaign
  COMMAND fault_campaign --seeds ${FAULTS_SUITE_SEEDS} --jobs 2 --hang 60)
set_tests_properties(faults.campaign PROPERTIES LABELS faults TIMEOUT 300 PROCESSORS 2)
