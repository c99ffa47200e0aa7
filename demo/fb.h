/*
 * The demo kernel's test picture for a linear frame buffer: drawn only from
 * what screen_info says of the mode (base, width, height, depth, line
 * length, the colour fields, or the palette width in an 8-bit mode), so
 * that a wrong field shows on the screen. The same picture is drawn into a
 * VESA mode's frame buffer and into the one UEFI firmware set up.
 */
#ifndef DEMO_FB_H
#define DEMO_FB_H

#include "screen_info.h"

/* Whether si describes a linear frame buffer: a VESA graphics mode the
   setup stage set, or the frame buffer of the UEFI firmware's graphics
   output (orig_video_isVGA 0x70). */
bool fb_mode(const screen_info &si);

/* The frame buffer's physical address: lfb_base, with ext_lfb_base as its
   high half. */
uint64_t fb_base(const screen_info &si);

/* Why the picture cannot be drawn in the mode si describes, or nullptr
   when it can. */
const char *fb_unusable(const screen_info &si);

/* Draw the picture: black background, a one-pixel white border at the
   reported width and height, pure red, green and blue bars (each field at
   its maximum), red, green, blue and grey ramps, and the mode written in a
   built-in font. In an 8-bit mode the palette entries used are set first
   through the VGA DAC, at the reported DAC width. The mode must be usable
   (fb_unusable returns nullptr). */
void fb_draw_test_picture(const screen_info &si);

#endif
