# The build as a kernel developer meets it from outside: the installed
# package used by a project of its own, and a build without the tests.
# Included from the top-level CMakeLists.txt when BUILD_TESTING is on.
#
#  - install.package: cmake --install of this build tree into a temporary
#    prefix; examples/minimal built against it by its own CMake project
#    (find_package) and by hand with pkg-config's flags; both images boot
#    under QEMU;
#  - install.no_tests: with -DBUILD_TESTING=OFF the project configures
#    and builds its images with every GoogleTest lookup disabled.

find_program(INSTALL_TEST_QEMU qemu-system-x86_64)
find_program(INSTALL_TEST_PKG_CONFIG NAMES pkg-config pkgconf)
set(INSTALL_TEST_WORK ${CMAKE_BINARY_DIR}/tests/install)

add_test(NAME install.package
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_install.sh
          ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${INSTALL_TEST_WORK}/package
          ${CMAKE_C_COMPILER} ${CMAKE_LINKER} ${INSTALL_TEST_PKG_CONFIG} ${INSTALL_TEST_QEMU})
add_test(NAME install.no_tests
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_no_tests.sh
          ${PROJECT_SOURCE_DIR} ${INSTALL_TEST_WORK}/no_tests
          ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
set_tests_properties(install.package install.no_tests PROPERTIES LABELS install TIMEOUT 300)
