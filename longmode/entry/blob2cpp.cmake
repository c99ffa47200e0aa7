# cmake -DIN=lmentry.bin -DOUT=lmentry_blob.cpp -P blob2cpp.cmake
# The entry's bytes as the array of entry_code.h.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.new
"// Generated from lmentry.bin by longmode/entry/blob2cpp.cmake: do not edit.
#include \"entry_code.h\"

namespace longmode {

extern const uint8_t entry_code[] = {
\t${bytes}
};
extern const size_t entry_code_size = ${size};

} // namespace longmode
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
