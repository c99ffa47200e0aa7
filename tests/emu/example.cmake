# The README's first kernel (examples/minimal): built with the README's own
# commands, its listings compared with the files, and booted with its boot
# command under qemu-system-x86_64 (the kernel's line) and under
# qemu-system-i386 (the stage refuses the processor). Included from emu.cmake.

foreach(case x86_64 i386)
  add_test(NAME emu.qemu.example.${case}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_example.py
            --readme ${PROJECT_SOURCE_DIR}/README.md --source-dir ${PROJECT_SOURCE_DIR}
            --mkboot $<TARGET_FILE:mkboot> --setup-bin ${CMAKE_BINARY_DIR}/setup.bin
            --work ${CMAKE_CURRENT_BINARY_DIR}/example/${case} --case ${case})
  set_tests_properties(emu.qemu.example.${case} PROPERTIES LABELS emu TIMEOUT 120
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endforeach()
