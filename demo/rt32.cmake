# Building the 32-bit freestanding programs that the setup stage hands over
# to (the demo kernel and the emulator test payload) with the host compiler.
#
# The variables are set again in every directory that includes this file;
# the functions below are global and defined once.

set(RT32_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(RT32_LINKER_SCRIPT ${RT32_SOURCE_DIR}/kernel32.ld)

# -march=i386: code that reports what it found must run on any x86, and the
# compiler's default 32-bit target uses instructions a 486 lacks.
set(RT32_COMPILE_OPTIONS
  -m32 -march=i386 -Os -g -ffreestanding -fno-pic -fno-pie -fno-stack-protector
  -fno-asynchronous-unwind-tables -mno-sse -mno-mmx -mno-80387
  -Wall -Wextra -Werror)
set(RT32_CXX_OPTIONS -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
set(RT32_LINK_OPTIONS
  -m32 -nostdlib -static -no-pie
  "LINKER:-T,${RT32_LINKER_SCRIPT}" "LINKER:--build-id=none" "LINKER:--no-warn-rwx-segments")

include_guard(GLOBAL)

# The host build's own flags (optimisation level, sanitizers, coverage) must
# not reach code that runs on the bare machine: clear them in the directory
# that calls this macro (a macro, so that it sets the caller's variables).
macro(rt32_freestanding_directory)
  foreach(_rt32_lang CXX ASM)
    set(CMAKE_${_rt32_lang}_FLAGS "")
    foreach(_rt32_cfg DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
      set(CMAKE_${_rt32_lang}_FLAGS_${_rt32_cfg} "")
    endforeach()
  endforeach()
  set(CMAKE_EXE_LINKER_FLAGS "")
  foreach(_rt32_cfg DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_EXE_LINKER_FLAGS_${_rt32_cfg} "")
  endforeach()
  set(CMAKE_STATIC_LINKER_FLAGS "")
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)
  set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")
  set_property(DIRECTORY PROPERTY COMPILE_DEFINITIONS "")
  set_property(DIRECTORY PROPERTY LINK_OPTIONS "")
endmacro()

# rt32_add_program(<target> OUTPUT <path of the ELF> SOURCES <files>...)
# A program linked at 0x100000 with the rt32 runtime (its entry stub first).
function(rt32_add_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "SOURCES")
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE rt32)
  get_filename_component(out_dir ${arg_OUTPUT} DIRECTORY)
  get_filename_component(out_name ${arg_OUTPUT} NAME)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${out_dir}
    OUTPUT_NAME ${out_name}
    SUFFIX ""
    LINK_DEPENDS ${RT32_LINKER_SCRIPT})
endfunction()

# rt32_add_boot_image(<target> <kernel target> <image path>)
# The boot image made by mkboot from the setup image and the kernel ELF.
# mkboot and setup_bin may be defined in directories processed later, so the
# rule is made at the end of the top-level directory; without them (a tree
# built in parts) the image is left out with a note.
function(rt32_add_boot_image target kernel image)
  # A deferred call reads its arguments when it runs: put the values in now.
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
      CALL _rt32_add_boot_image_now [[${target}]] [[${kernel}]] [[${image}]])")
endfunction()

function(_rt32_add_boot_image_now target kernel image)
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
