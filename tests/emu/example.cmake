# The worked examples, and every command block the README and the manual
# give, run as written by test_example.py in a copy of the repository's
# top, each boot ending by itself through isa-debug-exit (status 33) with
# its output as the text shows it:
#  - examples/*/README.md: each example's own commands;
#  - docs.*: the README's first kernels and the manual's pages: the
#    listings compared with the files, the commands run, the boots under
#    QEMU, OVMF and each loader (the boot command the one make-media.sh
#    printed), the demo's report line by line; the 32-bit kernel's boot
#    under qemu-system-i386, where the stage refuses the processor and
#    halts with its lines; a kernel's fault reported by the long-mode entry;
#    and the links and the source layout against the tree (check_docs.py).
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

# docs_test(NAME PAGE [ARGUMENT...]): one run of test_example.py on a page
# of the documentation (README.md or docs/PAGE.md), labelled docs.
set(DOCS_TESTS)
function(docs_test name page)
  if(page STREQUAL "README")
    set(file ${PROJECT_SOURCE_DIR}/README.md)
  else()
    set(file ${PROJECT_SOURCE_DIR}/docs/${page}.md)
  endif()
  add_test(NAME docs.${name}
    COMMAND ${EXAMPLE_TEST} --markdown ${file} --work ${EXAMPLE_WORK}/docs.${name} ${ARGN})
  set(DOCS_TESTS ${DOCS_TESTS} docs.${name} PARENT_SCOPE)
endfunction()

# The README: the first 32-bit and 64-bit kernels, under QEMU and OVMF.
# The 32-bit kernel's line is on the screen too.
foreach(bits 32 64)
  set(section --section "## Your first ${bits}-bit kernel")
  set(screen)
  if(bits EQUAL 32)
    set(screen --screen)
  endif()
  docs_test(readme.kernel${bits}.qemu README ${section} --run build,qemu --output qemu --status 33
            ${screen})
  docs_test(readme.kernel${bits}.ovmf README ${section} --run build,ovmf --output ovmf --status 33
            --printed)
endforeach()

# Writing a kernel: the listings, the boots, the processor refused.
set(KERNEL32 --section "## A 32-bit kernel")
docs_test(kernel.kernel32 kernel ${KERNEL32} --output qemu --status 33 --screen
          --listing c=examples/minimal/kernel.c --listing ld=examples/minimal/kernel.ld)
docs_test(kernel.kernel32.i386 kernel ${KERNEL32} --output i386 --emulator qemu-system-i386
          --halts --absent "Hello from")
set(KERNEL64 --section "## A 64-bit kernel")
docs_test(kernel.kernel64 kernel ${KERNEL64} --run 0 --output 0 --status 33
          --listing ld=examples/higher-half64/kernel.ld --listing asm=examples/higher-half64/entry.S)
docs_test(kernel.demo64 kernel ${KERNEL64} --run demo64 --output demo64 --status 33)
docs_test(kernel.sse kernel --section "## Using SSE" --run sse --output sse --status 33)

# Debugging: the early fault report of a kernel that uses SSE unenabled.
docs_test(debugging.fault debugging --run fault --output fault --halts)

docs_test(ramdisk ramdisk --status 33)

# The loaders, one section each: the media made, booted with the printed
# command.
docs_test(loaders.qemu loaders --run ramdisk,qemu --output qemu --status 33)
foreach(loader syslinux grub iso usb pxe uefi shell systemd-boot linuxefi chainloader refind secure-boot)
  string(REPLACE "-" "_" name ${loader})
  docs_test(loaders.${name} loaders --run ramdisk,${loader} --output ${loader} --status 33 --printed)
endforeach()

# The demo's report, from a BIOS loader and from UEFI.
docs_test(demo_report.bios demo-report --run bios --output bios --status 33)
docs_test(demo_report.uefi demo-report --run uefi --output uefi --status 33 --printed)

# A kernel in a tree of its own: installs the build tree, as install.package does.
docs_test(building.cxx building --section "## A kernel in a tree of its own" --status 33)

set_tests_properties(${DOCS_TESTS} PROPERTIES LABELS "emu;docs" TIMEOUT 120)

# The links of the README and the manual, and the source layout's tables,
# against the tree.
add_test(NAME docs.links_and_layout
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/check_docs.py --source-dir ${PROJECT_SOURCE_DIR})
set_tests_properties(docs.links_and_layout PROPERTIES LABELS docs)
set_tests_properties(docs.building.cxx PROPERTIES LABELS "emu;docs;install" TIMEOUT 300)
