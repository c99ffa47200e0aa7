# The boot-information records on machines the loader matrix does not
# boot, included from emu.cmake (test_bootinfo.py describes each case):
# 6 GiB and 64 GiB for the direct map, a processor with LA57 for a kernel
# that declares five levels, and OVMF's boot manager with two ramdisk
# files and a virtio RNG; two boots' seeds, the modules against the files.
# The loader matrix's demo boots require every record's check items too.
if(NOT TARGET demo64_la57_kernel OR NOT TARGET demo_kernel)
  message(STATUS "emu.*.bootinfo: no demo kernels, tests left out")
  return()
endif()
set(BOOTINFO_TESTS)
foreach(case bios 64g la57 uefi)
  if(case STREQUAL "uefi")
    set(name emu.ovmf.bootinfo.${case})
  else()
    set(name emu.qemu.bootinfo.${case})
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_bootinfo.py --case ${case} --build ${CMAKE_BINARY_DIR})
  list(APPEND BOOTINFO_TESTS ${name})
endforeach()
set_tests_properties(${BOOTINFO_TESTS} PROPERTIES LABELS emu TIMEOUT 240 SKIP_RETURN_CODE 77
  ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
