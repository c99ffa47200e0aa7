# Emulator tests of video mode setup under QEMU's own loader and the real
# video firmware: text modes by number, the menu driven by keys, VESA
# graphics modes, a mode asked for by index, number and size against what
# the menu lists (and requests under Bochs, booted by SYSLINUX), the
# fix-up bit on a graphics mode, a machine without display firmware, and
# the demo kernel's test picture. Each test is one group of boots of
# test_video.py. Included from emu.cmake.

set(VIDEO_GROUPS
  text.builtin text.requests text.resolution text.firmware
  menu.keep menu.select menu.scan menu.vesa
  graphics.std graphics.cirrus
  order.std order.cirrus order.bochs
  mend.fixup mend.nodisplay)
foreach(group ${VIDEO_GROUPS})
  add_test(NAME emu.qemu.video.${group}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_video.py --image ${PAYLOAD_IMAGE} ${group})
  list(APPEND VIDEO_TESTS emu.qemu.video.${group})
endforeach()

add_test(NAME emu.qemu.video.demo
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_video.py --demo ${CMAKE_BINARY_DIR}/demo.img demo)
list(APPEND VIDEO_TESTS emu.qemu.video.demo)

set_tests_properties(${VIDEO_TESTS} PROPERTIES
  LABELS emu TIMEOUT 120 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# Without Bochs, SYSLINUX or mtools the Bochs group is skipped.
set_tests_properties(emu.qemu.video.order.bochs PROPERTIES SKIP_RETURN_CODE 77)
