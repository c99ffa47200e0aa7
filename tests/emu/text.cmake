# Emulator tests of the text library: the "debug" word of the command line
# under QEMU's own loader. Included from emu.cmake.

foreach(case "shown;quiet debug" "absent;debug=1" "absent;xdebug")
  list(GET case 0 want)
  list(GET case 1 append)
  string(REGEX REPLACE "[^a-z0-9]+" "_" name "${append}")
  add_test(NAME emu.qemu.debug_word.${name}
    COMMAND ${Python3_EXECUTABLE} ${EMU_DIR}/test_debug_word.py
            --image ${PAYLOAD_IMAGE} --append "${append}" --${want})
  set_tests_properties(emu.qemu.debug_word.${name} PROPERTIES LABELS emu TIMEOUT 120)
endforeach()
