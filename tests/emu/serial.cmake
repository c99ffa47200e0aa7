# Emulator tests of the early serial console: the port and speed named on
# the command line, on both of QEMU's serial devices. Included from emu.cmake.

foreach(case ttyS0 ttyS1 probe unfit)
  add_test(NAME emu.qemu.serial.${case}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_serial.py
            --image ${PAYLOAD_IMAGE} --case ${case})
  set_tests_properties(emu.qemu.serial.${case} PROPERTIES LABELS emu TIMEOUT 120)
endforeach()
