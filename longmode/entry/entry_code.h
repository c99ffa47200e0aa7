// The long-mode entry as mkboot stores it behind a 64-bit kernel: the bytes
// of lmentry.bin, with an empty parameter block at LM_PARAMS_OFFSET
// (../params.h) for mkboot to fill. The array is generated from lmentry.bin
// by flat_blob() (CMakeLists.txt here).
#ifndef LONGMODE_ENTRY_CODE_H
#define LONGMODE_ENTRY_CODE_H

#include <cstddef>
#include <cstdint>

namespace longmode {

extern const uint8_t entry_code[];
extern const size_t entry_code_size;

} // namespace longmode

#endif
