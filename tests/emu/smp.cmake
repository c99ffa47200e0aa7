# The other processors of a 64-bit kernel that asks for them, included from
# emu.cmake: the 64-bit demo's demo64-smp.img through QEMU's loader under
# SeaBIOS with 1, 2, 4 and 8 processors, without ACPI, and with the
# command line's rmsetup.nosmp, and with 8 through SYSLINUX and GRUB's
# 16-bit command, OVMF's boot manager with 4 and 8, and GRUB for EFI's
# linuxefi under OVMF with 8 (test_smp.py says what each case wants).
if(NOT TARGET demo64_smp_kernel)
  message(STATUS "emu.qemu.smp: no 64-bit demo kernel (demo64/), tests left out")
  return()
endif()
set(SMP_TESTS)
foreach(case smp1 smp2 smp4 smp8 acpi_off nosmp)
  add_test(NAME emu.qemu.smp.${case}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_smp.py
            --image ${CMAKE_BINARY_DIR}/demo64/demo64-smp.img --case ${case})
  list(APPEND SMP_TESTS emu.qemu.smp.${case})
endforeach()
set_tests_properties(${SMP_TESTS} PROPERTIES LABELS emu TIMEOUT 120)
foreach(loader syslinux-floppy grub-cd)
  string(REPLACE "-" "_" loader_name ${loader})
  add_test(NAME loaders.seabios.${loader_name}.smp8
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_smp.py
            --image ${CMAKE_BINARY_DIR}/demo64/demo64-smp.img --case smp8 --loader ${loader})
  set_tests_properties(loaders.seabios.${loader_name}.smp8 PROPERTIES
    LABELS "emu;loaders" TIMEOUT 180 SKIP_RETURN_CODE 77)
endforeach()
foreach(case smp4 smp8)
  add_test(NAME loaders.ovmf.boot_manager.${case}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_smp.py
            --image ${CMAKE_BINARY_DIR}/demo64/demo64-smp.img --case ${case} --loader ovmf)
  set_tests_properties(loaders.ovmf.boot_manager.${case} PROPERTIES
    LABELS "emu;loaders" TIMEOUT 240 SKIP_RETURN_CODE 77)
endforeach()
# The disk scripts/make-media.sh makes for GRUB for EFI (its default entry,
# linuxefi), with this build's mkboot.
add_test(NAME loaders.ovmf.grub_efi_linuxefi.smp8
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_smp.py
          --image ${CMAKE_BINARY_DIR}/demo64/demo64-smp.img --case smp8 --loader grub-efi
          --make-media ${CMAKE_SOURCE_DIR}/scripts/make-media.sh --mkboot $<TARGET_FILE:mkboot>)
set_tests_properties(loaders.ovmf.grub_efi_linuxefi.smp8 PROPERTIES
  LABELS "emu;loaders" TIMEOUT 240 SKIP_RETURN_CODE 77)
