# Fuzz targets of the text library: libFuzzer with the address and
# undefined-behaviour sanitizers, built by clang apart from the project's
# compiler. Each links the stage's string, formatter and command-line
# sources with the fuzz-only seam of this directory (FS reads over one
# mapped segment, and puts). Each runs for FUZZ_SECONDS with a fixed seed
# as a CTest test (label fuzz); scripts/fuzz.sh TARGET SECONDS runs one
# for longer, keeping its corpus. Included from tests/host/text.cmake.

find_program(FUZZ_CLANGXX NAMES clang++ clang++-14)
if(NOT FUZZ_CLANGXX)
  message(WARNING "clang++ not found (scripts/install-deps.sh installs it): no fuzz targets")
  return()
endif()

set(FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs in the test suite")
set(FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(FUZZ_ROOT ${FUZZ_DIR}/../.. ABSOLUTE)
set(FUZZ_OUT ${CMAKE_BINARY_DIR}/fuzz)
set(FUZZ_STAGE_SOURCES
  ${FUZZ_ROOT}/setup/string.cpp ${FUZZ_ROOT}/setup/printf.cpp ${FUZZ_ROOT}/setup/cmdline.cpp)
set(FUZZ_FLAGS -std=c++20 -g -O1 -DSETUP_HOST -Wall -Wextra -Werror
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
  -I${FUZZ_ROOT}/setup -I${FUZZ_ROOT}/tests/sim -I${FUZZ_DIR})

# Input size per target: a command line (lines reach the segment end by
# repetition), a number, argument words and a format.
set(FUZZ_MAX_LEN_cmdline 4096)
set(FUZZ_MAX_LEN_numbers 128)
set(FUZZ_MAX_LEN_format 600)
# Every run of the scanner target reads up to 64 KiB twice: comparison
# tracing on each byte would cost three quarters of its speed, and the
# dictionary gives the option names it would find.
set(FUZZ_EXTRA_cmdline -fno-sanitize-coverage=trace-cmp)

foreach(target cmdline numbers format)
  set(bin ${FUZZ_OUT}/fuzz_${target})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FUZZ_OUT}
    COMMAND ${FUZZ_CLANGXX} ${FUZZ_FLAGS} ${FUZZ_EXTRA_${target}} -MD -MF ${bin}.d -o ${bin}
            ${FUZZ_DIR}/fuzz_${target}.cpp ${FUZZ_DIR}/seam.cpp ${FUZZ_STAGE_SOURCES}
    DEPENDS ${FUZZ_DIR}/fuzz_${target}.cpp ${FUZZ_DIR}/seam.cpp ${FUZZ_STAGE_SOURCES}
    DEPFILE ${bin}.d
    COMMENT "Building the fuzz target fuzz_${target} (clang, libFuzzer)"
    VERBATIM)
  add_custom_target(fuzz_${target} ALL DEPENDS ${bin})

  # No corpus directory: nothing is written but a crash's input.
  add_test(NAME fuzz.${target}
    COMMAND ${bin} -seed=1 -max_total_time=${FUZZ_SECONDS} -max_len=${FUZZ_MAX_LEN_${target}}
            -timeout=10 -dict=${FUZZ_DIR}/${target}.dict -artifact_prefix=${FUZZ_OUT}/crash-${target}-
            -print_final_stats=1)
  math(EXPR limit "${FUZZ_SECONDS} + 60")
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endforeach()

# Fuzz targets of the host tools: mkboot's image inspector on arbitrary
# files, its kernel reader and image builder on arbitrary kernels, and the
# builder on arbitrary declaration records, through the tools' own
# functions (tools/kernel_reader.h, tools/header_fields.h, tools/image.h,
# tools/inspect.h). Seeded with the images
# and kernels of the build; each runs FUZZ_SECONDS in the suite, and
# scripts/fuzz.sh inspect|kernel|decl SECONDS runs one for longer.
set(FUZZ_TOOL_SOURCES
  ${MKBOOT_SOURCES} ${FUZZ_ROOT}/longmode/pagetables.cpp
  ${CMAKE_BINARY_DIR}/longmode/entry/lmentry_blob.cpp ${CMAKE_BINARY_DIR}/uefi/start/ustart_blob.cpp)
set(FUZZ_TOOL_FLAGS -std=c++20 -g -O1 -Wall -Wextra -Werror
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
  -I${FUZZ_ROOT}/tools -I${FUZZ_ROOT}/include -I${FUZZ_ROOT}/longmode -I${FUZZ_ROOT}/longmode/entry -I${FUZZ_ROOT}/uefi/start -I${FUZZ_DIR}
  -DSETUP_BIN_PATH="${CMAKE_BINARY_DIR}/setup.bin")
set(B ${CMAKE_BINARY_DIR})
# The real files the targets start from: setup images, boot images and
# PE/COFF fixtures for the inspector; 32- and 64-bit ELF kernels and flat
# binaries for the kernel reader; flat binaries for the declaration records.
set(FUZZ_SEEDS_inspect ${B}/setup.bin ${B}/tests/emu/payload.img ${B}/demo.img ${B}/demo64.img
  ${B}/tests/pe/fixture-bin.img ${B}/tests/pe/fixture-elf.img)
set(FUZZ_SEEDS_kernel ${B}/tests/emu/payload/payload.elf ${B}/demo/demo-kernel.elf
  ${B}/demo64/demo64-kernel.elf ${B}/tests/mkboot_fixture/kernel.elf
  ${B}/tests/mkboot_fixture/gc_keep.elf ${B}/tests/mkboot_fixture/kernel.bin)
set(FUZZ_SEEDS_decl ${B}/tests/mkboot_fixture/kernel.bin)
set(FUZZ_MAX_LEN_inspect 65536)
set(FUZZ_MAX_LEN_kernel 131072)
set(FUZZ_MAX_LEN_decl 8192)

foreach(target inspect kernel decl)
  set(bin ${FUZZ_OUT}/fuzz_${target})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FUZZ_OUT}
    COMMAND ${FUZZ_CLANGXX} ${FUZZ_TOOL_FLAGS} -MD -MF ${bin}.d -o ${bin}
            ${FUZZ_DIR}/fuzz_${target}.cpp ${FUZZ_TOOL_SOURCES}
    DEPENDS ${FUZZ_DIR}/fuzz_${target}.cpp ${FUZZ_DIR}/tools_common.h ${FUZZ_TOOL_SOURCES}
            longmode_blob uefi_start_blob setup_bin
    DEPFILE ${bin}.d
    COMMENT "Building the fuzz target fuzz_${target} (clang, libFuzzer)"
    VERBATIM)
  add_custom_target(fuzz_${target} ALL DEPENDS ${bin})

  list(JOIN FUZZ_SEEDS_${target} "," seeds)
  add_test(NAME fuzz.${target}
    COMMAND ${bin} -seed=1 -max_total_time=${FUZZ_SECONDS} -max_len=${FUZZ_MAX_LEN_${target}}
            -timeout=10 -dict=${FUZZ_DIR}/tools.dict -seed_inputs=${seeds}
            -artifact_prefix=${FUZZ_OUT}/crash-${target}- -print_final_stats=1)
  math(EXPR limit "${FUZZ_SECONDS} + 60")
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endforeach()
