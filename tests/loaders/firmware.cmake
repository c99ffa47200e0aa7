# Two more firmware booting the demo kernels (test_firmware.py): qboot
# (QEMU's minimal firmware, with its memory figures mended by the stage) and
# U-Boot (its UEFI, bootefi, and its own loader, zboot), one test a case.
# Included from loaders.cmake. qboot's runs take a second or two, U-Boot's
# up to about 10 s; a firmware not installed skips its tests.
loaders_cases(test_firmware.py firmware_cases)
set(FIRMWARE_TESTS)
foreach(case ${firmware_cases})
  add_test(NAME loaders.firmware.${case}
    COMMAND ${Python3_EXECUTABLE} ${LOADERS_DIR}/test_firmware.py --case ${case} --build ${CMAKE_BINARY_DIR})
  list(APPEND FIRMWARE_TESTS loaders.firmware.${case})
endforeach()
set_tests_properties(${FIRMWARE_TESTS} PROPERTIES
  LABELS "emu;loaders" TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
