# Boot loaders and a second firmware: the loader x firmware matrix (real
# SYSLINUX and GRUB under QEMU/SeaBIOS and under Bochs), and the test
# loader's scenarios, one test each, booting the payload image
# build/tests/emu/payload.img; ramdisks through each loader, and the media
# of scripts/make-media.sh booted, with the demo images. A missing loader
# or emulator skips the test.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(LOADERS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(LOADERS_BIN_DIR ${CMAKE_BINARY_DIR}/tests/loaders)
set(LOADERS_PAYLOAD ${CMAKE_BINARY_DIR}/tests/emu/payload.img)
set(LOADERS_SETUP_ELF $<TARGET_FILE:setup_elf>)
file(MAKE_DIRECTORY ${LOADERS_BIN_DIR})

# The test loader: 16-bit code linked as one flat image at 0x7C00. Built
# with the compiler driver alone, untouched by the host build's flags.
set(TESTLOADER_ELF ${LOADERS_BIN_DIR}/testloader.elf)
set(TESTLOADER_BIN ${LOADERS_BIN_DIR}/testloader.bin)
add_custom_command(
  OUTPUT ${TESTLOADER_BIN} ${TESTLOADER_ELF}
  COMMAND ${CMAKE_C_COMPILER} -m32 -c -Wall -Wextra -Werror
          -o ${LOADERS_BIN_DIR}/testloader.o ${LOADERS_DIR}/testloader.S
  COMMAND ${CMAKE_C_COMPILER} -m32 -nostdlib -static -no-pie
          -Wl,-T,${LOADERS_DIR}/testloader.ld -Wl,--build-id=none
          -Wl,--no-warn-rwx-segments -Wl,--fatal-warnings
          -o ${TESTLOADER_ELF} ${LOADERS_BIN_DIR}/testloader.o
  COMMAND ${CMAKE_OBJCOPY} -O binary ${TESTLOADER_ELF} ${TESTLOADER_BIN}
  DEPENDS ${LOADERS_DIR}/testloader.S ${LOADERS_DIR}/testloader.ld
  COMMENT "Building the test boot loader testloader.bin"
  VERBATIM)
add_custom_target(testloader ALL DEPENDS ${TESTLOADER_BIN})

# The UEFI probe: a kernel whose own firmware entry says what the loader
# passed it (efiprobe.S), made into a boot image by mkboot.
set(EFIPROBE_ELF ${LOADERS_BIN_DIR}/efiprobe.elf)
# Its UTF-16 strings (.string16) are GNU as's: freestanding code is GCC's,
# also in a clang build (cmake/gnu-compiler.sh).
set(EFIPROBE_CC ${PROJECT_SOURCE_DIR}/cmake/gnu-compiler.sh ${CMAKE_C_COMPILER})
set(EFIPROBE_IMG ${LOADERS_BIN_DIR}/efiprobe.img)
add_custom_command(
  OUTPUT ${EFIPROBE_IMG} ${EFIPROBE_ELF}
  COMMAND ${EFIPROBE_CC} -m32 -c -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}/include
          -o ${LOADERS_BIN_DIR}/efiprobe.o ${LOADERS_DIR}/efiprobe.S
  COMMAND ${EFIPROBE_CC} -m32 -nostdlib -static -no-pie -Wl,-N,-Ttext=0x100000
          -Wl,--build-id=none -Wl,--no-warn-rwx-segments -Wl,--fatal-warnings
          -o ${EFIPROBE_ELF} ${LOADERS_BIN_DIR}/efiprobe.o
  COMMAND $<TARGET_FILE:mkboot> --setup ${CMAKE_BINARY_DIR}/setup.bin --kernel ${EFIPROBE_ELF}
          -o ${EFIPROBE_IMG}
  DEPENDS ${LOADERS_DIR}/efiprobe.S mkboot ${CMAKE_BINARY_DIR}/setup.bin
  COMMENT "Building the UEFI probe efiprobe.img"
  VERBATIM)
add_custom_target(efiprobe ALL DEPENDS ${EFIPROBE_IMG})
add_dependencies(efiprobe setup_bin)

# loaders_cases(<script> <var>): the case names a test script lists with
# --list, one a line; the configuration is made again when the script changes.
function(loaders_cases script var)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${LOADERS_DIR}/${script} --list
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${script} --list failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LOADERS_DIR}/${script})
  string(REGEX MATCHALL "[^\n]+" out "${out}")
  set(${var} ${out} PARENT_SCOPE)
endfunction()

set(LOADERS_TESTS)

# The matrix: loader, firmware, command line. Each loader writes its own
# header values; the vga= cells check its reading of the video option and
# the mode set (80x50 text, or a VESA graphics mode), and their earlyprintk
# the stage's serial console behind that loader.
set(LOADERS_MATRIX
  "seabios|syslinux-floppy|root=/dev/null debug"
  "seabios|syslinux-floppy|vga=ext earlyprintk=serial,ttyS0,115200 debug"
  "seabios|syslinux-fat16|root=/dev/null debug"
  "seabios|grub-cd|root=/dev/null debug"
  "seabios|grub-cd|vga=ext earlyprintk=serial,ttyS0,115200 debug"
  "bochs|syslinux-fat16|vga=ext earlyprintk=serial,ttyS0,115200 debug"
  "bochs|grub-cd|root=/dev/null debug"
  "bochs|grub-cd|vga=ext debug"
  # A VESA graphics mode through each loader: Bochs's VBE, SeaBIOS's.
  "bochs|syslinux-fat16|vga=0x0305 debug"
  "seabios|grub-cd|vga=0x0318 debug")
foreach(cell ${LOADERS_MATRIX})
  string(REPLACE "|" ";" parts "${cell}")
  list(GET parts 0 firmware)
  list(GET parts 1 loader)
  list(GET parts 2 append)
  string(REPLACE "-" "_" loader_name ${loader})
  set(name loaders.${firmware}.${loader_name})
  if(append MATCHES "vga=([^ ]+)")
    string(APPEND name .vga_${CMAKE_MATCH_1})
  endif()
  if(append MATCHES "earlyprintk")
    string(APPEND name .serial)
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${LOADERS_DIR}/test_matrix.py
            --loader ${loader} --firmware ${firmware} --append ${append}
            --image ${LOADERS_PAYLOAD} --setup-elf ${LOADERS_SETUP_ELF})
  list(APPEND LOADERS_TESTS ${name})
endforeach()

# The test loader's scenarios, named by the script's own table; all under
# QEMU/SeaBIOS, and the common case once more under Bochs.
loaders_cases(test_testloader.py scenarios)
foreach(scenario ${scenarios})
  if(scenario STREQUAL "default")
    set(firmware bochs)
  else()
    set(firmware seabios)
  endif()
  set(name loaders.${firmware}.testloader.${scenario})
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${LOADERS_DIR}/test_testloader.py
            --scenario ${scenario} --firmware ${firmware}
            --image ${LOADERS_PAYLOAD} --setup-elf ${LOADERS_SETUP_ELF}
            --loader-elf ${TESTLOADER_ELF} --loader-bin ${TESTLOADER_BIN})
  list(APPEND LOADERS_TESTS ${name})
endforeach()

# A ramdisk through each loader under QEMU/SeaBIOS, with the demo image,
# and once more with a demo kernel that declares a low initrd_addr_max.
set(LOADERS_DEMO ${CMAKE_BINARY_DIR}/demo.img)
set(LOADERS_DEMO_LOW_INITRD ${CMAKE_BINARY_DIR}/demo/demo-low-initrd.img)
# The test loader writes the ramdisk fields where no loader would put them.
foreach(case qemu syslinux grub qemu-low-limit testloader)
  set(image ${LOADERS_DEMO})
  if(case STREQUAL "qemu-low-limit")
    set(image ${LOADERS_DEMO_LOW_INITRD})
  endif()
  string(REPLACE "-" "_" case_name ${case})
  set(name loaders.seabios.ramdisk.${case_name})
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${LOADERS_DIR}/test_ramdisk.py --case ${case} --image ${image}
            --loader-bin ${TESTLOADER_BIN})
  list(APPEND LOADERS_TESTS ${name})
endforeach()

# Boot media made by scripts/make-media.sh, one test per case of
# test_media.py's table: SYSLINUX and GRUB's 16-bit commands under SeaBIOS
# with the 32-bit demo; the GRUB ISO under OVMF; the ISO (as a CD and as a
# disk) and the stick under SeaBIOS and OVMF, and the PXE tree over QEMU's
# isolated network through PXELINUX and iPXE, with both demos; OVMF's boot manager and its shell, systemd-boot,
# GRUB for EFI and rEFInd with the 32-bit and the 64-bit demo, and with the
# probe, whose load options must be as measured; Secure Boot; GRUB that
# cannot load a ramdisk. Each boot carries the hard words its loader takes
# at the longest line it carries. Each UEFI case is one firmware run of 5
# to 10 s; "refusals" and "accepted" run the script alone, in about a
# second each.
loaders_cases(test_media.py media_cases)
foreach(case ${media_cases})
  add_test(NAME loaders.media.${case}
    COMMAND ${Python3_EXECUTABLE} ${LOADERS_DIR}/test_media.py --case ${case}
            --build ${CMAKE_BINARY_DIR} --make-media ${CMAKE_SOURCE_DIR}/scripts/make-media.sh)
  list(APPEND LOADERS_TESTS loaders.media.${case})
endforeach()
# Cases written for features still being built; each is enabled as its
# feature lands.
# (None now: the list stays for the next such case.)
set(LOADERS_MEDIA_PENDING)
foreach(case ${LOADERS_MEDIA_PENDING})
  if(NOT case IN_LIST media_cases)
    message(FATAL_ERROR "LOADERS_MEDIA_PENDING: no case ${case} in test_media.py")
  endif()
endforeach()

# No byte-code files in the source tree from the harness's imports.
set_tests_properties(${LOADERS_TESTS} PROPERTIES
  LABELS "emu;loaders" TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
if(LOADERS_MEDIA_PENDING)
  list(TRANSFORM LOADERS_MEDIA_PENDING PREPEND loaders.media.)
  set_tests_properties(${LOADERS_MEDIA_PENDING} PROPERTIES DISABLED TRUE)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/firmware.cmake) # qboot and U-Boot
