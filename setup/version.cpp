// The build version text. hdr.kernel_version holds its offset - 0x200;
// the stage itself never reads it.

#include "boot.h"
#include "version.h" // generated: SETUP_VERSION_TEXT

extern "C" const char kernel_version[] = SETUP_VERSION_TEXT;
