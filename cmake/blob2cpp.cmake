# cmake -DIN=FILE.bin -DOUT=FILE.cpp -DHEADER=x.h -DNAMESPACE=ns -DNAME=sym -P blob2cpp.cmake
# A flat piece's bytes as a C++ array, ns::sym and ns::sym_size, declared in
# x.h. Run by flat_blob() (cmake/flat_blob.cmake).
foreach(var HEADER NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "blob2cpp.cmake: -D${var}=... is missing")
  endif()
endforeach()
get_filename_component(from ${IN} NAME)
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.new
"// Generated from ${from} by cmake/blob2cpp.cmake: do not edit.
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
