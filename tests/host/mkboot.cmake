# mkboot's tests, included from tests/CMakeLists.txt: the image logic compiled
# in directly under the sanitizers, the mkboot command run as a subprocess,
# and a fixture kernel built with the real assembler, linker and objcopy.
find_package(GTest REQUIRED)
include(GoogleTest)

set(MKBOOT_TEST_ROOT ${CMAKE_CURRENT_LIST_DIR}/../..)
set(MKBOOT_TEST_SRC ${CMAKE_CURRENT_LIST_DIR}/mkboot)
set(MKBOOT_TEST_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/mkboot_fixture)

add_custom_command(
  OUTPUT ${MKBOOT_TEST_FIXTURES}/kernel.elf ${MKBOOT_TEST_FIXTURES}/kernel.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MKBOOT_TEST_FIXTURES}
  COMMAND ${CMAKE_C_COMPILER} -m32 -nostdlib -static
          -Wl,--build-id=none -Wl,--no-warn-rwx-segments
          -Wl,-T,${MKBOOT_TEST_SRC}/kernel.ld -I${MKBOOT_TEST_ROOT}/include
          -o ${MKBOOT_TEST_FIXTURES}/kernel.elf ${MKBOOT_TEST_SRC}/kernel.S
  COMMAND ${CMAKE_OBJCOPY} -O binary ${MKBOOT_TEST_FIXTURES}/kernel.elf
          ${MKBOOT_TEST_FIXTURES}/kernel.bin
  DEPENDS ${MKBOOT_TEST_SRC}/kernel.S ${MKBOOT_TEST_SRC}/kernel.ld
          ${MKBOOT_TEST_ROOT}/include/mkboot_decl.h
  VERBATIM)
# The same kernel linked with plain -Ttext and no script, which puts the ELF
# headers in a segment of their own below 0x100000.
add_custom_command(
  OUTPUT ${MKBOOT_TEST_FIXTURES}/kernel_ttext.elf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MKBOOT_TEST_FIXTURES}
  COMMAND ${CMAKE_C_COMPILER} -m32 -nostdlib -static -Wl,--build-id=none -Wl,-Ttext=0x100000
          -I${MKBOOT_TEST_ROOT}/include -o ${MKBOOT_TEST_FIXTURES}/kernel_ttext.elf ${MKBOOT_TEST_SRC}/kernel.S
  DEPENDS ${MKBOOT_TEST_SRC}/kernel.S ${MKBOOT_TEST_ROOT}/include/mkboot_decl.h
  VERBATIM)
# Two link mistakes as the real linker makes them: the kernel linked with no
# script and no address (ld's default address for a program), and a
# higher-half 64-bit kernel linked without load addresses (AT()).
add_custom_command(
  OUTPUT ${MKBOOT_TEST_FIXTURES}/kernel_lddefault.elf ${MKBOOT_TEST_FIXTURES}/higher_half_no_at.elf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MKBOOT_TEST_FIXTURES}
  COMMAND ${CMAKE_C_COMPILER} -m32 -nostdlib -static -Wl,--build-id=none
          -I${MKBOOT_TEST_ROOT}/include -o ${MKBOOT_TEST_FIXTURES}/kernel_lddefault.elf ${MKBOOT_TEST_SRC}/kernel.S
  COMMAND ${CMAKE_C_COMPILER} -m64 -ffreestanding -nostdlib -static -O2 -fno-pic -fno-pie -mcmodel=kernel
          -DWITH_RETAIN -I${MKBOOT_TEST_ROOT}/include -Wl,--build-id=none -Wl,-Ttext=0xffffffff80100000
          -o ${MKBOOT_TEST_FIXTURES}/higher_half_no_at.elf ${MKBOOT_TEST_SRC}/gc_kernel.c
  DEPENDS ${MKBOOT_TEST_SRC}/kernel.S ${MKBOOT_TEST_SRC}/gc_kernel.c ${MKBOOT_TEST_ROOT}/include/mkboot_decl.h
  VERBATIM)
# The higher-half example of docs/kernel.md, built by its commands there:
# docs/mkboot.md shows what mkboot --info says of it.
set(HIGHER_HALF_SRC ${MKBOOT_TEST_ROOT}/examples/higher-half64)
add_custom_command(
  OUTPUT ${MKBOOT_TEST_FIXTURES}/higher_half64.elf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MKBOOT_TEST_FIXTURES}
  COMMAND ${CMAKE_C_COMPILER} -m64 -O2 -Wall -Wextra -ffreestanding -fno-pic -fno-pie -mcmodel=kernel
          -mno-red-zone -mgeneral-regs-only -fno-stack-protector -fno-asynchronous-unwind-tables
          -I${MKBOOT_TEST_ROOT}/include -c ${HIGHER_HALF_SRC}/kernel.c -o ${MKBOOT_TEST_FIXTURES}/higher_half64.o
  COMMAND ${CMAKE_C_COMPILER} -m64 -c ${HIGHER_HALF_SRC}/entry.S -o ${MKBOOT_TEST_FIXTURES}/higher_half64_entry.o
  COMMAND ${CMAKE_LINKER} -m elf_x86_64 -z max-page-size=0x1000 -T ${HIGHER_HALF_SRC}/kernel.ld
          -o ${MKBOOT_TEST_FIXTURES}/higher_half64.elf ${MKBOOT_TEST_FIXTURES}/higher_half64_entry.o
          ${MKBOOT_TEST_FIXTURES}/higher_half64.o
  DEPENDS ${HIGHER_HALF_SRC}/kernel.c ${HIGHER_HALF_SRC}/entry.S ${HIGHER_HALF_SRC}/kernel.ld
  VERBATIM)
# A C kernel linked with --gc-sections: its declaration record dropped, kept
# by the retain attribute, kept by KEEP in the linker script.
set(MKBOOT_GC_FIXTURES)
foreach(variant dropped retain keep)
  set(gc_script ${MKBOOT_TEST_SRC}/gc.ld)
  set(gc_define)
  if(variant STREQUAL "retain")
    set(gc_define -DWITH_RETAIN)
  elseif(variant STREQUAL "keep")
    set(gc_script ${MKBOOT_TEST_SRC}/gc_keep.ld)
  endif()
  set(gc_out ${MKBOOT_TEST_FIXTURES}/gc_${variant}.elf)
  add_custom_command(
    OUTPUT ${gc_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MKBOOT_TEST_FIXTURES}
    COMMAND ${CMAKE_C_COMPILER} -m32 -ffreestanding -nostdlib -static -O2
            -ffunction-sections -fdata-sections ${gc_define} -I${MKBOOT_TEST_ROOT}/include
            -Wl,--gc-sections -Wl,--build-id=none -Wl,-T,${gc_script}
            -o ${gc_out} ${MKBOOT_TEST_SRC}/gc_kernel.c
    DEPENDS ${MKBOOT_TEST_SRC}/gc_kernel.c ${gc_script} ${MKBOOT_TEST_ROOT}/include/mkboot_decl.h
    VERBATIM)
  list(APPEND MKBOOT_GC_FIXTURES ${gc_out})
endforeach()
add_custom_target(mkboot_fixture
  DEPENDS ${MKBOOT_TEST_FIXTURES}/kernel.elf ${MKBOOT_TEST_FIXTURES}/kernel.bin
          ${MKBOOT_TEST_FIXTURES}/kernel_ttext.elf ${MKBOOT_TEST_FIXTURES}/kernel_lddefault.elf
          ${MKBOOT_TEST_FIXTURES}/higher_half_no_at.elf ${MKBOOT_TEST_FIXTURES}/higher_half64.elf
          ${MKBOOT_GC_FIXTURES})

add_executable(mkboot_test ${CMAKE_CURRENT_LIST_DIR}/mkboot_test.cpp ${MKBOOT_SOURCES})
target_include_directories(mkboot_test PRIVATE
  ${MKBOOT_TEST_ROOT}/tools ${MKBOOT_TEST_ROOT}/include)
target_compile_features(mkboot_test PRIVATE cxx_std_20)
set_target_properties(mkboot_test PROPERTIES
  CXX_EXTENSIONS OFF
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
# -O1 after the build type's flags: at -O2 the compiler folds a small
# fixed-size memcmp into loads that the address sanitizer does not check.
target_compile_options(mkboot_test PRIVATE -Wall -Wextra -Werror -O1
  -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
target_link_options(mkboot_test PRIVATE -fsanitize=address,undefined)
target_link_libraries(mkboot_test PRIVATE GTest::gtest_main)
target_compile_definitions(mkboot_test PRIVATE
  MKBOOT_PATH="$<TARGET_FILE:mkboot>"
  MKBOOT_FIXTURE_ELF="${MKBOOT_TEST_FIXTURES}/kernel.elf"
  MKBOOT_FIXTURE_BIN="${MKBOOT_TEST_FIXTURES}/kernel.bin"
  MKBOOT_FIXTURE_DIR="${MKBOOT_TEST_FIXTURES}"
  MKBOOT_DOCS_DIR="${MKBOOT_TEST_ROOT}/docs"
  MKBOOT_SETUP_FROM_BINDIR="${MKBOOT_SETUP_FROM_BINDIR}"
  MKBOOT_BUILT_SETUP="${CMAKE_BINARY_DIR}/setup.bin")
add_dependencies(mkboot_test mkboot mkboot_fixture)
gtest_discover_tests(mkboot_test TEST_PREFIX "mkboot." PROPERTIES LABELS host)
# The project's setup image, tried by one test when it has been built.
if(TARGET setup_bin)
  add_dependencies(mkboot_test setup_bin)
endif()
