// The SMBIOS entry points (smbios.h). The checks are templates over the
// reader, in the header; this file keeps the header compiled on its own.
#include "smbios.h"
