# flat_blob(<library> ELF <target> SECTION <name> BIN <file> HEADER <x.h>
#           NAMESPACE <ns> NAME <sym> INCLUDE <dir> COMMENT <text>)
# A freestanding program linked into one flat section, carried inside mkboot:
# the section is copied out of the ELF file into BIN, and BIN's bytes become
# the array ns::sym (with ns::sym_size) of a static library, declared in
# HEADER, which lies in INCLUDE. The long-mode entry and the UEFI start
# program are built this way.
set(FLAT_BLOB_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/blob2cpp.cmake)

function(flat_blob library)
  cmake_parse_arguments(B "" "ELF;SECTION;BIN;HEADER;NAMESPACE;NAME;INCLUDE;COMMENT" "" ${ARGN})
  get_filename_component(base ${B_BIN} NAME_WE)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${base}_blob.cpp)
  add_custom_command(
    OUTPUT ${B_BIN} ${cpp}
    COMMAND ${CMAKE_OBJCOPY} -O binary -j ${B_SECTION} $<TARGET_FILE:${B_ELF}> ${B_BIN}
    COMMAND ${CMAKE_COMMAND} -DIN=${B_BIN} -DOUT=${cpp} -DHEADER=${B_HEADER}
            -DNAMESPACE=${B_NAMESPACE} -DNAME=${B_NAME} -P ${FLAT_BLOB_SCRIPT}
    DEPENDS ${B_ELF} ${FLAT_BLOB_SCRIPT}
    COMMENT "${B_COMMENT}"
    VERBATIM)
  add_library(${library} STATIC ${cpp})
  target_include_directories(${library} PUBLIC ${B_INCLUDE})
  target_compile_features(${library} PUBLIC cxx_std_20)
endfunction()
