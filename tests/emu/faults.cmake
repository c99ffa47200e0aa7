# Emulator fault runs (test_faults.py): no display device, no serial device
# behind earlyprintk=serial, the least memory, the q35 and isapc machines,
# the longest command lines, option values of every length around their
# buffers (one test, "lengths"), vga= numbers no driver takes and the menu
# timing out on a fast clock. Each hands over correctly or stops with the
# stage's own message. Included from emu.cmake.

set(FAULT_RUNS
  no-display no-serial min-memory q35 isapc isapc-x86-64 cmdline-max cmdline-32k
  lengths vga-undefined-f08 vga-undefined-7f50 menu-timeout)
foreach(run ${FAULT_RUNS})
  add_test(NAME emu.qemu.faults.${run}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_faults.py
            --image ${PAYLOAD_IMAGE} --setup-elf ${SETUP_ELF} ${run})
  set_tests_properties(emu.qemu.faults.${run} PROPERTIES
    LABELS emu TIMEOUT 180 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endforeach()
