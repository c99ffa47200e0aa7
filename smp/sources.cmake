# The application processors' start-up, named in one place: the long-mode
# entry and the host tests (tests/host/smp.cmake) compile these lists.
#
# SMP_PURE_SOURCES keep the rules of bootinfo/sources.cmake (freestanding
# C++, no library calls, no heap, no 64-bit division helpers, no data that
# needs relocations): the MADT reader and the start-up's sequencing, which
# reaches the machine only through the seam of startup.h.
set(SMP_PURE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/madt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trampoline_fill.cpp
  ${CMAKE_CURRENT_LIST_DIR}/place.cpp)
# SMP_ENTRY_SOURCES: the machine-facing part, for the long-mode entry only:
# the trampoline and the start-up as the entry runs it.
set(SMP_ENTRY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/trampoline.S
  ${CMAKE_CURRENT_LIST_DIR}/start.cpp)
set(SMP_DIR ${CMAKE_CURRENT_LIST_DIR})
