# The PE/COFF side of the boot image, included from emu.cmake:
#  - pe.readers.*: each image the project builds read by mkboot --info, by
#    pefile (Debian's python3-pefile) and by objdump, which must agree on
#    every header field, with every rule of the format kept;
#  - emu.ovmf.*: UEFI firmware (QEMU with Debian's ovmf) starting images:
#    a kernel with a 64-bit firmware entry of its own (the demo kernel with
#    efi64.S), and kernels with none, which mkboot gives its start program.
# The demo image's boot through a BIOS loader is emu.qemu.demo (demo/).

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# pefile is a package of Debian's own python3, which need not be the
# python3 found first: take the first interpreter that has it. Without one,
# the reader tests run anyway and fail saying what to install.
set(PE_PYTHON ${Python3_EXECUTABLE})
foreach(py ${Python3_EXECUTABLE} /usr/bin/python3)
  execute_process(COMMAND ${py} -c "import pefile" RESULT_VARIABLE pe_rc OUTPUT_QUIET ERROR_QUIET)
  if(pe_rc EQUAL 0)
    set(PE_PYTHON ${py})
    break()
  endif()
endforeach()

# Images of the mkboot test fixture kernels (tests/host/mkboot), made with
# the real setup image: an ELF kernel with code and data segments, and its
# flat binary (given as one with --flat).
set(PE_IMAGES
  setup ${CMAKE_BINARY_DIR}/setup.bin
  demo ${CMAKE_BINARY_DIR}/demo.img
  demo_efi64 ${CMAKE_BINARY_DIR}/demo/demo-efi64.img
  demo64 ${CMAKE_BINARY_DIR}/demo64.img
  payload ${CMAKE_BINARY_DIR}/tests/emu/payload.img)
if(DEFINED MKBOOT_TEST_FIXTURES AND TARGET mkboot_fixture)
  set(PE_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/pe)
  set(PE_FIXTURE_OPTIONS_elf)
  set(PE_FIXTURE_OPTIONS_bin --flat)
  foreach(kind elf bin)
    set(img ${PE_FIXTURE_DIR}/fixture-${kind}.img)
    add_custom_command(
      OUTPUT ${img}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PE_FIXTURE_DIR}
      COMMAND $<TARGET_FILE:mkboot> --setup ${CMAKE_BINARY_DIR}/setup.bin
              --kernel ${MKBOOT_TEST_FIXTURES}/kernel.${kind} ${PE_FIXTURE_OPTIONS_${kind}} -o ${img}
      DEPENDS mkboot ${CMAKE_BINARY_DIR}/setup.bin ${MKBOOT_TEST_FIXTURES}/kernel.${kind}
      VERBATIM)
    list(APPEND PE_IMAGES fixture_${kind} ${img})
    list(APPEND PE_FIXTURE_IMAGES ${img})
  endforeach()
  add_custom_target(pe_fixture_images ALL DEPENDS ${PE_FIXTURE_IMAGES})
  add_dependencies(pe_fixture_images mkboot_fixture setup_bin)
endif()

while(PE_IMAGES)
  list(POP_FRONT PE_IMAGES name image)
  add_test(NAME pe.readers.${name}
    COMMAND ${PE_PYTHON} ${EMU_DIR}/pe_readers.py --mkboot $<TARGET_FILE:mkboot>
            --image ${image} --objdump ${CMAKE_OBJDUMP})
  set_tests_properties(pe.readers.${name} PROPERTIES LABELS image TIMEOUT 60)
endwhile()

# OVMF under TCG (256 MiB) reaches the boot file in about 6 s, its shell
# (the 5 s wait before startup.nsh cut short) in about 6 s too; each run
# below takes 6 to 10 s.
#   own_entry  a kernel's own 64-bit entry is the PE entry (demo-efi64.img)
#   demo       the demo image as BOOTX64.EFI: it hands over through the start
#              program, and its test picture is on the screen
#   no_entry   the test payload as BOOTX64.EFI: registers, descriptor table
#              and the zero page's header against the image
#   shell      the demo from the shell with a command line and initrd=: the
#              same check as through QEMU's BIOS loader, the command line,
#              the memory map against the shell's memmap, the ramdisk
#   shell.5GiB the same with 5 GiB: memory above 4 GiB in the map, and the
#              ramdisk just below initrd_addr_max
#   demo64     the 64-bit demo from the shell: its 52 entry checks, through the
#              long-mode entry behind the start program
#   initrds    the demo from the shell with two initrd= words: the ramdisk is
#              both files joined
#   kernel     QEMU's own -kernel/-initrd/-append under OVMF: the command
#              line and the ramdisk (through the firmware's LoadFile2) arrive
#   kernel.movable  the same with the 64-bit demo's movable build (64 MiB of
#              bss, more than OVMF leaves at 0x100000)
#   failures   a kernel that does not fit and a missing ramdisk: one line
#              each, and the firmware goes on
add_test(NAME emu.ovmf.own_entry
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_pe_boot.py
          --image ${CMAKE_BINARY_DIR}/demo/demo-efi64.img --timeout 30)
set(OVMF_CASES demo bootmgr  no_entry payload  shell shell  demo64 demo64  initrds initrds  kernel kernel  kernel.movable kernel_movable  failures failures)  # test, case
while(OVMF_CASES)
  list(POP_FRONT OVMF_CASES name case)
  add_test(NAME emu.ovmf.${name}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_uefi.py --case ${case} --build ${CMAKE_BINARY_DIR}
            --check-picture ${CMAKE_SOURCE_DIR}/demo/check_picture.py)
endwhile()
add_test(NAME emu.ovmf.shell.5GiB
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_uefi.py --case shell --mem 5120
          --build ${CMAKE_BINARY_DIR})
set_tests_properties(emu.ovmf.own_entry emu.ovmf.demo emu.ovmf.no_entry emu.ovmf.shell
  emu.ovmf.shell.5GiB emu.ovmf.demo64 emu.ovmf.initrds emu.ovmf.kernel emu.ovmf.kernel.movable emu.ovmf.failures PROPERTIES LABELS emu
  TIMEOUT 90)

# One image with a built-in command line and ramdisk (mkboot --cmdline,
# --initrd), booted by the paths that give it none: "uefi" the bare file
# under OVMF with no boot option and network-booted as demo.img, then
# signed under Secure Boot with a boot option's other words; "bios" QEMU's -kernel, SYSLINUX and GRUB's
# linux16 with no ramdisk. A few seconds each.
foreach(case uefi bios)
  add_test(NAME emu.builtin.${case}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_builtin.py --case ${case} --build ${CMAKE_BINARY_DIR}
            --make-media ${CMAKE_SOURCE_DIR}/scripts/make-media.sh)
  set_tests_properties(emu.builtin.${case} PROPERTIES LABELS emu TIMEOUT 120 SKIP_RETURN_CODE 77
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endforeach()
