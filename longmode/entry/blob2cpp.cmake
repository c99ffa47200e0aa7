# cmake -DIN=FILE.bin -DOUT=FILE.cpp [-DHEADER=x.h -DNAMESPACE=ns -DNAME=sym] -P blob2cpp.cmake
# A flat piece's bytes as a C++ array: by default the long-mode entry's
# (entry_code.h); the UEFI start program names its own header and array.
if(NOT DEFINED HEADER)
  set(HEADER entry_code.h)
  set(NAMESPACE longmode)
  set(NAME entry_code)
endif()
get_filename_component(from ${IN} NAME)
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.new
"// Generated from ${from} by longmode/entry/blob2cpp.cmake: do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

extern const uint8_t ${NAME}[] = {
\t${bytes}
};
extern const size_t ${NAME}_size = ${size};

} // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
