# mkboot --info against boots under QEMU, included from emu.cmake: bytes of
# the setup header of the test payload's image flipped one at a time; an
# image that does not boot must never pass the inspector's rules.
add_test(NAME emu.qemu.inspect_flips
  COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_inspect_boot.py
          --image ${PAYLOAD_IMAGE} --mkboot $<TARGET_FILE:mkboot>)
set_tests_properties(emu.qemu.inspect_flips PROPERTIES LABELS emu TIMEOUT 120)
