// The fuzz targets' side of the stage's machine seam: a far-memory model
// of one segment for the command-line scanner and a console that keeps
// what puts wrote. Only what the text library reaches is implemented.
#ifndef FUZZ_SEAM_H
#define FUZZ_SEAM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_seam {

// Make the bytes of segment seg from offset start up to its end (0x10000 -
// start bytes at bytes) what FS reads see. A read of any other segment or
// offset, or before FS is loaded with seg, aborts the run; ASan guards the
// block itself.
void map_segment(uint16_t seg, uint32_t start, const uint8_t *bytes);
void unmap_segment();
uint16_t fs_value();

// What the stage wrote with puts since the last clear.
extern std::string console;

} // namespace fuzz_seam

#endif
