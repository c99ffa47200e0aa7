# The rt32 runtime's programs: the 32-bit freestanding programs that the
# setup stage hands over to (the demo kernel and the emulator test payload),
# linked at 0x100000 by kernel32.ld with the runtime's entry stub first. The
# runtime itself is the rt32 library of demo/CMakeLists.txt, which must be
# added first; its options are cmake/freestanding.cmake's.

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/freestanding.cmake)

set(RT32_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/kernel32.ld)

include_guard(GLOBAL)

# rt32_add_program(<target> OUTPUT <path of the ELF> SOURCES <files>...)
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
