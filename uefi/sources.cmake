# The UEFI start's source lists, named in one place: included by
# uefi/CMakeLists.txt, uefi/start/CMakeLists.txt and the host tests
# (tests/host/uefi.cmake, tests/host/uefi_start.cmake).
#
# UEFI_CONVERT_SOURCES: the pure conversions (convert/, one pair of files per
# topic), which turn what the firmware reports into what the zero page holds
# after the BIOS path, so that the kernel's 32-bit entry is handed the same
# figures either way. Nothing in them calls the firmware: the start program
# gathers the firmware's records (efi.h) and passes them in. Freestanding
# C++: no exceptions, no library calls beyond what the compiler itself may
# emit (memcpy and memset, which the start program supplies), no heap, no
# function-pointer tables or other data that needs relocations. The host
# library, the start program (x86-64, position-independent, no red zone,
# general registers only) and the host tests compile this same list.
set(UEFI_CONVERT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/convert/e820.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert/memory_sizes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert/cmdline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert/screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert/placement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert/excluded.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert/zeropage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert/initrd_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert/secure_boot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert/builtin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert/bootinfo.cpp)

# The boot-information records' shared builders (BOOTINFO_SOURCES, with
# their headers in BOOTINFO_DIR), which convert/bootinfo.cpp calls: every
# list that compiles UEFI_CONVERT_SOURCES compiles them as well.
include(${CMAKE_CURRENT_LIST_DIR}/../bootinfo/sources.cmake)

# UEFI_START_SOURCES: the start program's firmware-facing C++ (start/), one
# file per job, and the hand-over entry's flow; the program adds its entries
# and mode switch (entry.S) and its library routines (libc.cpp), which the
# host test replaces with its own.
set(UEFI_START_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/start/start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start/holdings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start/memory_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start/kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start/ramdisk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start/handover.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start/handover_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start/records.cpp)
