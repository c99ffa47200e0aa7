# Freestanding code: the programs of this tree that run on the bare machine
# or under the firmware with no library behind them (the long-mode entry,
# the UEFI start program, the demo kernels and the emulator test payload),
# built by the host compiler with options of their own. The setup stage
# keeps its own (setup/CMakeLists.txt): it is 16-bit code.
#
#   freestanding_directory()   in the directory of such programs, before
#                              any target: the host build's flags are cleared
#   freestanding_options(...)  a target's compile and link options
#
# A target marked this way compiles with -ffreestanding, which is how the
# top-level rule finds the targets that stay GCC's in a clang build.

include_guard(GLOBAL)

# The host build's own flags (optimisation level, sanitizers, coverage) must
# not reach code that runs on the bare machine: clear them in the directory
# that calls this macro (a macro, so that it sets the caller's variables).
macro(freestanding_directory)
  foreach(_fs_lang CXX ASM)
    set(CMAKE_${_fs_lang}_FLAGS "")
    foreach(_fs_cfg DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
      set(CMAKE_${_fs_lang}_FLAGS_${_fs_cfg} "")
    endforeach()
  endforeach()
  set(CMAKE_EXE_LINKER_FLAGS "")
  foreach(_fs_cfg DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_EXE_LINKER_FLAGS_${_fs_cfg} "")
  endforeach()
  set(CMAKE_STATIC_LINKER_FLAGS "")
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)
  set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")
  set_property(DIRECTORY PROPERTY COMPILE_DEFINITIONS "")
  set_property(DIRECTORY PROPERTY LINK_OPTIONS "")
endmacro()

# freestanding_options(<target> ARCH i386|i686|x86-64
#                      [PIE | FLAT] [NO_RED_ZONE] [GENERAL_REGS_ONLY]
#                      [NO_JUMP_TABLES] [NO_CF_PROTECTION]
#                      [LINKER_SCRIPT <file> [LINK_OPTIONS <option>...]]
#                      [RUNTIME])
#
# What every such program has: -Os -g, no stack protector, no unwind
# tables, warnings as errors (see RMSETUP_WERROR), and for C++ no
# exceptions, RTTI or guarded statics.
#
#   ARCH               i386 or i686: 32-bit code for that processor (-m32
#                      -march=...); x86-64: 64-bit code (-m64)
#   PIE                position-independent code (-fpie), linked static at
#                      one address; without PIE or FLAT the code is
#                      absolute (-fno-pic -fno-pie)
#   FLAT               one piece that runs wherever it is put and has no
#                      library: -fpie, symbols hidden (nothing to reach
#                      through a table the loader would fill), no loop made
#                      into a call to memset or memcpy, linked -static-pie
#   NO_RED_ZONE        nothing is written below the stack pointer (an
#                      interrupt or the firmware may use that memory)
#   GENERAL_REGS_ONLY  no floating-point or vector registers at all; else
#                      only SSE, MMX and the x87 unit are left out
#   NO_JUMP_TABLES     no switch becomes a table of addresses (which would
#                      need relocating)
#   NO_CF_PROTECTION   no control-flow protection instructions
#   LINKER_SCRIPT      link the target with this script, no library, no
#                      build id; LINK_OPTIONS are added to that link
#   RUNTIME            the target is a library its programs link: its
#                      compile options are theirs too, and its link options
#                      are theirs only
#
# For example, the UEFI start program:
#   freestanding_options(uefi_start ARCH x86-64 FLAT NO_RED_ZONE GENERAL_REGS_ONLY
#     NO_JUMP_TABLES NO_CF_PROTECTION LINKER_SCRIPT ${USTART_LINKER_SCRIPT})
function(freestanding_options target)
  cmake_parse_arguments(PARSE_ARGV 1 arg
    "PIE;FLAT;NO_RED_ZONE;GENERAL_REGS_ONLY;NO_JUMP_TABLES;NO_CF_PROTECTION;RUNTIME"
    "ARCH;LINKER_SCRIPT" "LINK_OPTIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "freestanding_options(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_ARCH STREQUAL "i386" OR arg_ARCH STREQUAL "i686")
    set(mode -m32)
    set(arch -m32 -march=${arg_ARCH})
  elseif(arg_ARCH STREQUAL "x86-64")
    set(mode -m64)
    set(arch -m64)
  else()
    message(FATAL_ERROR "freestanding_options(${target}): ARCH i386, i686 or x86-64, not '${arg_ARCH}'")
  endif()

  set(options ${arch} -Os -g -ffreestanding)
  if(arg_FLAT)
    list(APPEND options -fpie -fvisibility=hidden)
  elseif(arg_PIE)
    list(APPEND options -fpie)
  else()
    list(APPEND options -fno-pic -fno-pie)
  endif()
  list(APPEND options -fno-stack-protector -fno-asynchronous-unwind-tables)
  if(arg_FLAT)
    list(APPEND options -fno-tree-loop-distribute-patterns)
  endif()
  if(arg_NO_CF_PROTECTION)
    list(APPEND options -fcf-protection=none)
  endif()
  if(arg_NO_JUMP_TABLES)
    list(APPEND options -fno-jump-tables -fno-tree-switch-conversion)
  endif()
  if(arg_NO_RED_ZONE)
    list(APPEND options -mno-red-zone)
  endif()
  if(arg_GENERAL_REGS_ONLY)
    list(APPEND options -mgeneral-regs-only)
  else()
    list(APPEND options -mno-sse -mno-mmx -mno-80387)
  endif()
  list(APPEND options -Wall -Wextra -Werror)
  set(cxx_options -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)

  if(arg_RUNTIME)
    set(compile_scope PUBLIC)
    set(link_scope INTERFACE)
  else()
    set(compile_scope PRIVATE)
    set(link_scope PRIVATE)
  endif()
  target_compile_options(${target} ${compile_scope}
    ${options} $<$<COMPILE_LANGUAGE:CXX>:${cxx_options}>)

  if(arg_LINKER_SCRIPT)
    if(arg_FLAT)
      set(link -static-pie)
    else()
      set(link -static -no-pie)
    endif()
    target_link_options(${target} ${link_scope}
      ${mode} -nostdlib ${link} "LINKER:-T,${arg_LINKER_SCRIPT}" "LINKER:--build-id=none"
      "LINKER:--no-warn-rwx-segments" ${arg_LINK_OPTIONS})
    if(NOT arg_RUNTIME)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${arg_LINKER_SCRIPT})
    endif()
  elseif(arg_LINK_OPTIONS)
    message(FATAL_ERROR "freestanding_options(${target}): LINK_OPTIONS without LINKER_SCRIPT")
  endif()
endfunction()
