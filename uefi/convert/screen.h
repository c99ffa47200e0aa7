/*
 * The screen: the graphics output protocol's current mode converted into
 * the zero page's screen_info, as for a frame buffer the BIOS path would
 * report. One of the UEFI start's pure conversions (see uefi/sources.cmake).
 */
#ifndef UEFI_CONVERT_SCREEN_H
#define UEFI_CONVERT_SCREEN_H

#include <stdint.h>

#include "bootparam.h" // screen_info
#include "efi.h"       // efi_gop_mode_info

namespace uefi {

/*
 * Fill *si for the firmware's frame buffer (the graphics output protocol's
 * current mode, its frame buffer base and size): orig_video_isVGA =
 * VIDEO_TYPE_EFI, lfb_base and ext_lfb_base (with capabilities bit 1,
 * VIDEO_CAPABILITY_64BIT_BASE, when the base lies above 4 GiB), lfb_size in
 * bytes (capped at 0xFFFFFFFF; a VESA mode's is in 64 KiB units), lfb_width,
 * lfb_height, lfb_depth (32 for the two 8-bit formats; for a bit mask the
 * highest bit of the four masks + 1, rounded up to a multiple of 8),
 * lfb_linelength = pixels_per_scan_line * bytes per pixel, and the colour
 * fields' sizes and positions. The text-mode fields are set to zero; ext_mem_k
 * is not touched.
 * pages is 1. Returns false for a mode without a frame buffer (blt only, an
 * unknown format, a base of 0), a bit mask that is empty in red, green or
 * blue, not contiguous, or overlapping another, and a geometry the fields
 * cannot hold (a side of 0 or above 65535, a line shorter than the width or
 * of more than 65535 bytes); *si is then all zero except ext_mem_k.
 */
bool convert_screen(const efi_gop_mode_info& mode, uint64_t fb_base, uint64_t fb_size,
                    screen_info* si);

} // namespace uefi

#endif
