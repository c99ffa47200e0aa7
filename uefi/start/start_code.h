// The UEFI start program as mkboot stores it behind a kernel that declares
// no 64-bit firmware entry of its own: the bytes of ustart.bin, position-
// independent x86-64 code entered at its first byte.
#ifndef UEFI_START_CODE_H
#define UEFI_START_CODE_H

#include <cstddef>
#include <cstdint>

namespace uefi {

extern const uint8_t start_code[];
extern const size_t start_code_size;

} // namespace uefi

#endif
