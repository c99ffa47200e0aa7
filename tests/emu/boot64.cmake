# 64-bit kernels through mkboot's long-mode entry, included from emu.cmake:
# the 64-bit demo kernel (demo64/), higher-half and identity-mapped, each
# with a 4 MiB zero-filled tail, through QEMU's own loader (and once on a
# processor without no-execute), SYSLINUX and GRUB's 16-bit command under
# SeaBIOS, and the same once more declared movable with a 64 MiB bss;
# declaring an init_size, through QEMU's loader; through GRUB's
# 32-bit command under UEFI, which enters the long-mode entry directly with
# the firmware's IDTR. The kernel checks its entry state against the
# README's table; test_boot64.py checks what it cannot know itself. And the
# refusals: a kernel whose memory is not RAM (the stage's), processors
# without long mode behind a loader that skips the stage (the entry's); and
# the entry's early fault report; five-level paging and the direct map,
# with kernels made here.
if(NOT TARGET demo64_kernel)
  message(STATUS "emu.qemu.boot64: no 64-bit demo kernel (demo64/), tests left out")
  return()
endif()

# The movable build (a 64 MiB bss) too: every BIOS loader leaves it at
# 0x100000 (the UEFI paths move it: tests/loaders/test_media.py).
set(BOOT64_KERNELS
  higher_half ${CMAKE_BINARY_DIR}/demo64.img ${CMAKE_BINARY_DIR}/demo64/demo64-kernel.elf
  identity ${CMAKE_BINARY_DIR}/demo64/demo64-identity.img ${CMAKE_BINARY_DIR}/demo64/demo64-identity.elf
  movable ${CMAKE_BINARY_DIR}/demo64/demo64-movable.img ${CMAKE_BINARY_DIR}/demo64/demo64-movable.elf)
set(BOOT64_TESTS)
while(BOOT64_KERNELS)
  list(POP_FRONT BOOT64_KERNELS kind image elf)
  foreach(loader qemu syslinux-floppy grub-cd)
    string(REPLACE "-" "_" loader_name ${loader})
    if(loader STREQUAL "qemu")
      set(name emu.qemu.boot64.${kind})
    else()
      set(name loaders.seabios.${loader_name}.boot64.${kind})
    endif()
    add_test(NAME ${name}
      COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_boot64.py --image ${image} --elf ${elf}
              --setup-elf ${SETUP_ELF} --loader ${loader})
    list(APPEND BOOT64_TESTS ${name})
    if(NOT loader STREQUAL "qemu")
      set_tests_properties(${name} PROPERTIES LABELS "emu;loaders")
    endif()
  endforeach()
endwhile()
# Without no-execute the entry sets no NXE and marks no page.
add_test(NAME emu.qemu.boot64.no_nx
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_boot64.py --image ${CMAKE_BINARY_DIR}/demo64.img
          --elf ${CMAKE_BINARY_DIR}/demo64/demo64-kernel.elf --setup-elf ${SETUP_ELF} --cpu qemu64,nx=off)
list(APPEND BOOT64_TESTS emu.qemu.boot64.no_nx)
# A declared init_size: the reserved memory behind it, the stack's top at
# 0x100000 + init_size.
add_test(NAME emu.qemu.boot64.init_size
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_boot64.py --image ${CMAKE_BINARY_DIR}/demo64/demo64-init-size.img
          --elf ${CMAKE_BINARY_DIR}/demo64/demo64-init-size.elf --setup-elf ${SETUP_ELF} --declared-init-size 0x800000)
list(APPEND BOOT64_TESTS emu.qemu.boot64.init_size)
# GRUB for EFI's 32-bit command: no stage, the firmware's IDTR and GRUB's
# zero page; the entry loads its own IDTR.
add_test(NAME loaders.ovmf.grub_efi_direct.boot64
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_boot64.py --image ${CMAKE_BINARY_DIR}/demo64.img
          --elf ${CMAKE_BINARY_DIR}/demo64/demo64-kernel.elf --setup-elf ${SETUP_ELF} --loader grub-efi-direct)
set_tests_properties(loaders.ovmf.grub_efi_direct.boot64 PROPERTIES LABELS "emu;loaders")
list(APPEND BOOT64_TESTS loaders.ovmf.grub_efi_direct.boot64)
# A kernel too big for the machine (a 512 MiB tail under -m 256; mkboot
# itself refuses a kernel on the APIC pages): the stage stops before the
# jump, the entry never runs (the entry's own check of the map, for loaders
# that skip the stage, is a host test).
add_test(NAME emu.qemu.boot64.kernel_memory
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_kernel_memory.py --make-kernel big --mkboot $<TARGET_FILE:mkboot>
          --mem 256
          --expect "the kernel's memory 0x00100000 to 0x20214fff is not usable RAM in the memory map (not at 0x0ffe0000)")
list(APPEND BOOT64_TESTS emu.qemu.boot64.kernel_memory)
# The early fault report: a kernel that writes where nothing is mapped,
# with RSP 0, booted with the word: the line from the handlers on their own
# stack instead of a triple fault.
add_test(NAME emu.qemu.boot64.fault_report
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_boot64.py --make-kernel fault --mkboot $<TARGET_FILE:mkboot>
          --setup-elf ${SETUP_ELF} --append "earlyprintk=serial rmsetup.faults"
          --expect-stop "fault #PF (vector 14), error code 0x00000002, RIP 0x0010000c, CR2 0x0000123456789000")
list(APPEND BOOT64_TESTS emu.qemu.boot64.fault_report)
# Kernels made by test_boot64.py that report through isa-debug-exit: one
# declaring five-level paging runs with CR4.LA57 set where the processor
# has LA57 and with four levels where it has not; under -m 6G the direct
# map reaches RAM above 4 GiB (2 MiB pages on qemu64, 1 GiB on max) and
# reads what the identity map wrote, on a declared 64 KiB stack.
foreach(run
    "la57|la57|--five-level|qemu64,+la57|256|0x11"
    "la57_absent|la57|--five-level|qemu64|256|0x10"
    "direct_map_6g|direct_map|--stack-size=64K|qemu64|6G|0x10"
    "direct_map_6g_1g_pages|direct_map|--stack-size=16K|max|6G|0x10")
  string(REPLACE "|" ";" run "${run}")
  list(GET run 0 name)
  list(GET run 1 kind)
  list(GET run 2 option)
  list(GET run 3 cpu)
  list(GET run 4 mem)
  list(GET run 5 report)
  add_test(NAME emu.qemu.boot64.${name}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_boot64.py --make-kernel ${kind} --mkboot $<TARGET_FILE:mkboot>
            --setup-elf ${SETUP_ELF} --mkboot-option=${option} --cpu ${cpu} --mem ${mem} --expect-exit ${report})
  list(APPEND BOOT64_TESTS emu.qemu.boot64.${name})
endforeach()
# The entry's stops, one line each: processors without long mode (qemu32:
# leaf 0x80000001 without the bit; pentium3: no such leaf), reached through
# GRUB's 32-bit command, which skips the stage.
foreach(stop
    "qemu32|the processor has no long mode (CPUID 0x80000001 EDX bit 29 is clear)"
    "pentium3|the processor has no long mode (CPUID has no leaf 0x80000001)")
  string(REPLACE "|" ";" stop "${stop}")
  list(GET stop 0 cpu)
  list(GET stop 1 line)
  set(name loaders.seabios.grub_cd_direct.boot64.no_long_mode.${cpu})
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_boot64.py --image ${CMAKE_BINARY_DIR}/demo64.img
            --elf ${CMAKE_BINARY_DIR}/demo64/demo64-kernel.elf --setup-elf ${SETUP_ELF}
            --loader grub-cd-direct --cpu ${cpu} --expect-stop ${line})
  set_tests_properties(${name} PROPERTIES LABELS "emu;loaders")
  list(APPEND BOOT64_TESTS ${name})
endforeach()
foreach(t ${BOOT64_TESTS})
  get_test_property(${t} LABELS labels)
  if(NOT labels)
    set_tests_properties(${t} PROPERTIES LABELS emu)
  endif()
endforeach()
set_tests_properties(${BOOT64_TESTS} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
