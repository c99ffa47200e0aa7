# 64-bit kernels through mkboot's long-mode entry, included from emu.cmake:
# the 64-bit demo kernel (demo64/), higher-half and identity-mapped, each
# with a 4 MiB zero-filled tail, through QEMU's own loader (and once on a
# processor without no-execute), SYSLINUX and GRUB's 16-bit command under
# SeaBIOS. The kernel checks its entry state against the README's table;
# test_boot64.py checks what it cannot know itself.
if(NOT TARGET demo64_kernel)
  message(STATUS "emu.qemu.boot64: no 64-bit demo kernel (demo64/), tests left out")
  return()
endif()

set(BOOT64_KERNELS
  higher_half ${CMAKE_BINARY_DIR}/demo64.img ${CMAKE_BINARY_DIR}/demo64/demo64-kernel.elf
  identity ${CMAKE_BINARY_DIR}/demo64/demo64-identity.img ${CMAKE_BINARY_DIR}/demo64/demo64-identity.elf)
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
foreach(t ${BOOT64_TESTS})
  get_test_property(${t} LABELS labels)
  if(NOT labels)
    set_tests_properties(${t} PROPERTIES LABELS emu)
  endif()
endforeach()
set_tests_properties(${BOOT64_TESTS} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
