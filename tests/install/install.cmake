# The build as a kernel developer meets it from outside: the installed
# package used by a project of its own, and a build without the tests.
# Included from the top-level CMakeLists.txt when BUILD_TESTING is on.
#
#  - install.package: cmake --install of this build tree into a temporary
#    prefix; examples/minimal built against it by its own CMake project
#    (find_package) and by hand with pkg-config's flags; both images boot
#    under QEMU;
#  - install.no_tests: with -DBUILD_TESTING=OFF the project configures
#    and builds its images with every GoogleTest lookup disabled;
#  - install.scripts_help: the scripts' --help needs nothing installed;
#  - install.test_jobs: scripts/test.sh's --jobs and the variables it
#    honours, against stand-ins for cmake and ctest.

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

# scripts/*.sh --help prints the usage and exits 0 before installing or
# building anything: run with a PATH that holds only bash, sed and dirname
# (what printing the usage needs), so that any apt-get, dpkg-query or cmake
# would fail.
set(SCRIPTS_HELP_CHECK [[
bin=$(mktemp -d) && trap 'rm -rf "$bin"' EXIT
ln -s "$(command -v bash)" "$(command -v sed)" "$(command -v dirname)" "$bin"/
status=0
for script in demo.sh test.sh install-deps.sh run-demo.sh; do
  if out=$(PATH=$bin "$0/scripts/$script" --help 2>&1) && grep -q '^usage: scripts/' <<<"$out"; then
    echo "$script --help: $(grep -m1 '^usage:' <<<"$out")"
  else
    printf 'FAIL: %s --help:\n%s\n' "$script" "$out"
    status=1
  fi
done
exit $status]])
add_test(NAME install.scripts_help COMMAND bash -c "${SCRIPTS_HELP_CHECK}" ${PROJECT_SOURCE_DIR})
set_tests_properties(install.scripts_help PROPERTIES LABELS install TIMEOUT 30)

add_test(NAME install.test_jobs
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_test_jobs.sh ${PROJECT_SOURCE_DIR}
          ${INSTALL_TEST_WORK}/test_jobs)
set_tests_properties(install.test_jobs PROPERTIES LABELS install TIMEOUT 30)
