# boot_image(<target> <kernel target> <image path>)
# The boot image mkboot makes from the setup image and a kernel ELF: the
# demo kernels and the emulator test payload are booted this way.
#
# mkboot and setup_bin may be defined in directories processed later, so the
# rule is made at the end of the top-level directory; without them (a tree
# built in parts) the image is left out with a note.

include_guard(GLOBAL)

function(boot_image target kernel image)
  # A deferred call reads its arguments when it runs: put the values in now.
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
      CALL _boot_image_now [[${target}]] [[${kernel}]] [[${image}]])")
endfunction()

function(_boot_image_now target kernel image)
  if(NOT TARGET mkboot OR NOT TARGET setup_bin)
    message(STATUS "${target}: no mkboot or setup_bin target, ${image} will not be built")
    return()
  endif()
  add_custom_command(
    OUTPUT ${image}
    COMMAND $<TARGET_FILE:mkboot> --kernel $<TARGET_FILE:${kernel}>
            --setup ${CMAKE_BINARY_DIR}/setup.bin -o ${image}
    DEPENDS mkboot ${kernel} ${CMAKE_BINARY_DIR}/setup.bin
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Building boot image ${image}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${image})
  add_dependencies(${target} mkboot setup_bin ${kernel})
endfunction()
