# The worked examples, each built and booted by the commands its
# documentation gives, run as written by test_example.py in a copy of the
# repository's top:
#  - examples/*/README.md: each example's own commands, the boot ending by
#    itself through isa-debug-exit (status 33), its output as shown;
#  - the README's first kernel (examples/minimal): its listings compared
#    with the files, its commands run, the kernel's line on COM1 and on the
#    screen; and its boot command under qemu-system-i386, where the stage
#    refuses the processor and halts with its lines.
# Included from emu.cmake.

set(EXAMPLE_TEST ${Python3_EXECUTABLE} ${EMU_DIR}/test_example.py
  --source-dir ${PROJECT_SOURCE_DIR} --build-dir ${CMAKE_BINARY_DIR})
set(EXAMPLE_WORK ${CMAKE_CURRENT_BINARY_DIR}/example)

foreach(example minimal higher-half64 cxx)
  string(REPLACE "-" "_" name ${example})
  add_test(NAME emu.qemu.example.${name}
    COMMAND ${EXAMPLE_TEST} --markdown ${PROJECT_SOURCE_DIR}/examples/${example}/README.md
            --work ${EXAMPLE_WORK}/${name} --status 33)
  set_tests_properties(emu.qemu.example.${name} PROPERTIES LABELS emu TIMEOUT 300)
endforeach()
# The C++ example installs the build tree, as install.package does.
set_tests_properties(emu.qemu.example.cxx PROPERTIES LABELS "emu;install")

set(README_FIRST_KERNEL --markdown ${PROJECT_SOURCE_DIR}/README.md --section "## Your first kernel"
  --listing c=examples/minimal/kernel.c --listing ld=examples/minimal/kernel.ld --screen)
add_test(NAME emu.qemu.example.x86_64
  COMMAND ${EXAMPLE_TEST} ${README_FIRST_KERNEL} --output 0 --status 33
          --work ${EXAMPLE_WORK}/readme_x86_64)
add_test(NAME emu.qemu.example.i386
  COMMAND ${EXAMPLE_TEST} ${README_FIRST_KERNEL} --output 1 --emulator qemu-system-i386
          --halts --absent "Hello from" --work ${EXAMPLE_WORK}/readme_i386)
set_tests_properties(emu.qemu.example.x86_64 emu.qemu.example.i386 PROPERTIES
  LABELS emu TIMEOUT 120)
