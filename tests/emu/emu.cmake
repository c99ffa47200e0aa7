# Emulator tests: the real image booted under QEMU (SeaBIOS), and the
# stored image checked against its link.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(EMU_DIR ${CMAKE_CURRENT_SOURCE_DIR}/emu)
set(PAYLOAD_IMAGE ${CMAKE_BINARY_DIR}/tests/emu/payload.img)
set(SETUP_ELF $<TARGET_FILE:setup_elf>)

add_test(NAME image.layout
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/image/check_layout.py
          ${CMAKE_BINARY_DIR}/setup.bin ${SETUP_ELF})
# Two more builds of the setup image, with date and builder pinned: same bytes.
add_test(NAME image.reproducible
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/image/check_reproducible.sh
          ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/repro ${PROJECT_VERSION})
set_tests_properties(image.layout image.reproducible PROPERTIES LABELS image)

# The hand-over state and the zero page at several memory sizes: below
# 16 MiB of extended memory, large, and with RAM above 4 GiB.
foreach(mem 32 1024 3584)
  add_test(NAME emu.qemu.handover.${mem}MiB
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_handover.py
            --image ${PAYLOAD_IMAGE} --setup-elf ${SETUP_ELF} --mem ${mem}
            --append "root=/dev/null quiet payload.check")
endforeach()
add_test(NAME emu.qemu.handover.no_append
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_handover.py
          --image ${PAYLOAD_IMAGE} --setup-elf ${SETUP_ELF} --mem 128)

add_test(NAME emu.qemu.bad_signature
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_bad_signature.py
          --image ${PAYLOAD_IMAGE} --setup-elf ${SETUP_ELF})

# A kernel needing 16 MiB from 0x100000 (init_size) on a machine with 16 MiB:
# the stage's one line and a halt, not a reset.
add_test(NAME emu.qemu.kernel_memory.32bit
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_kernel_memory.py
          --image ${CMAKE_BINARY_DIR}/tests/emu/payload-unplaceable.img --mem 16
          --expect "the kernel's memory 0x00100000 to 0x010fffff is not usable RAM in the memory map (not at 0x00fe0000)")

set_tests_properties(
  emu.qemu.handover.32MiB emu.qemu.handover.1024MiB emu.qemu.handover.3584MiB
  emu.qemu.handover.no_append emu.qemu.bad_signature emu.qemu.kernel_memory.32bit
  PROPERTIES LABELS emu TIMEOUT 120)

include(${CMAKE_CURRENT_LIST_DIR}/text.cmake)  # the "debug" word of the command line
include(${CMAKE_CURRENT_SOURCE_DIR}/emu/pe.cmake)   # the PE/COFF header: readers and UEFI firmware
include(${CMAKE_CURRENT_LIST_DIR}/cpu.cmake)   # processor validation on QEMU processor models
include(${CMAKE_CURRENT_LIST_DIR}/serial.cmake)  # the early serial console
include(${CMAKE_CURRENT_LIST_DIR}/video.cmake)  # video modes, the menu, the frame buffer
include(${CMAKE_CURRENT_LIST_DIR}/example.cmake)  # the examples and the documentation's commands, run as written
include(${CMAKE_CURRENT_LIST_DIR}/inspect.cmake)  # mkboot --info against QEMU boots of flipped header bytes
include(${CMAKE_CURRENT_LIST_DIR}/boot64.cmake)  # 64-bit kernels through the long-mode entry, via QEMU, SYSLINUX and GRUB
include(${CMAKE_CURRENT_LIST_DIR}/bootinfo.cmake)  # the boot records: 6 and 64 GiB, LA57, OVMF with a virtio RNG
include(${CMAKE_CURRENT_LIST_DIR}/smp.cmake)     # the other processors started and parked for a 64-bit kernel
include(${CMAKE_CURRENT_LIST_DIR}/faults.cmake)  # fault runs: missing devices, edge machines and command lines
