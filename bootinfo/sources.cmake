# The boot-information records' builders, named in one place: the setup
# stage, the UEFI start program, the long-mode entry and the host tests
# (tests/host/bootinfo.cmake) compile this same list.
#
# Pure functions over plain records and buffers, freestanding C++: no
# exceptions, no library calls beyond what the compiler itself may emit
# (memcpy and memset), no heap, no data that needs relocations, and
# nothing that needs a 64-bit division or multiplication routine (the
# stage's 16-bit build has none). The firmware-facing parts (the calls,
# the ports, far memory) stay with each program; they pass what they read
# in.
set(BOOTINFO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/regions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acpi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smbios.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp)
set(BOOTINFO_DIR ${CMAKE_CURRENT_LIST_DIR})
