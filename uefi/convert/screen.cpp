// The screen's conversion; see screen.h for the rules.
#include "screen.h"

#include <stddef.h>

namespace uefi {

namespace {

// One colour field of a bit-mask pixel; false when the mask's bits are not
// one contiguous stretch.
bool mask_field(uint32_t mask, uint8_t *size, uint8_t *pos)
{
	*size = 0;
	*pos = 0;
	if (mask == 0)
		return true;
	const unsigned p = static_cast<unsigned>(__builtin_ctz(mask));
	const uint32_t bits = mask >> p;
	if (bits & (bits + 1))
		return false;
	*pos = static_cast<uint8_t>(p);
	*size = static_cast<uint8_t>(32 - __builtin_clz(bits));
	return true;
}

// The colour fields of the two 8-bit formats: a byte each, green in byte 1
// and reserved in byte 3; red and blue in bytes 0 and 2 in the format's order.
void eight_bit_fields(screen_info *s, uint8_t red_pos, uint8_t blue_pos)
{
	s->red_pos = red_pos;
	s->green_pos = 8;
	s->blue_pos = blue_pos;
	s->rsvd_pos = 24;
	s->red_size = s->green_size = s->blue_size = s->rsvd_size = 8;
}

} // namespace

bool convert_screen(const efi_gop_mode_info &mode, uint64_t fb_base, uint64_t fb_size,
                    screen_info *si)
{
	const uint16_t ext_mem_k = si->ext_mem_k;
	uint8_t *raw = reinterpret_cast<uint8_t *>(si);
	for (size_t i = 0; i < sizeof *si; i++)
		raw[i] = 0;
	si->ext_mem_k = ext_mem_k;

	screen_info s;
	for (size_t i = 0; i < sizeof s; i++)
		reinterpret_cast<uint8_t *>(&s)[i] = 0;
	s.ext_mem_k = ext_mem_k;

	unsigned depth = 32;
	if (mode.pixel_format == EFI_PIXEL_RGB_RESERVED_8BIT) {
		eight_bit_fields(&s, 0, 16);
	} else if (mode.pixel_format == EFI_PIXEL_BGR_RESERVED_8BIT) {
		eight_bit_fields(&s, 16, 0);
	} else if (mode.pixel_format == EFI_PIXEL_BIT_MASK) {
		const efi_pixel_bitmask &m = mode.pixel_information;
		if (!m.red_mask || !m.green_mask || !m.blue_mask)
			return false;
		if ((m.red_mask & m.green_mask) || (m.red_mask & m.blue_mask) ||
		    (m.green_mask & m.blue_mask) ||
		    ((m.red_mask | m.green_mask | m.blue_mask) & m.reserved_mask))
			return false;
		if (!mask_field(m.red_mask, &s.red_size, &s.red_pos) ||
		    !mask_field(m.green_mask, &s.green_size, &s.green_pos) ||
		    !mask_field(m.blue_mask, &s.blue_size, &s.blue_pos) ||
		    !mask_field(m.reserved_mask, &s.rsvd_size, &s.rsvd_pos))
			return false;
		const uint32_t all = m.red_mask | m.green_mask | m.blue_mask | m.reserved_mask;
		depth = (32u - static_cast<unsigned>(__builtin_clz(all)) + 7) & ~7u;
	} else {
		return false; // blt only: no frame buffer to hand over
	}

	const uint64_t line = uint64_t{mode.pixels_per_scan_line} * (depth / 8);
	if (fb_base == 0 || mode.horizontal_resolution == 0 || mode.vertical_resolution == 0 ||
	    mode.horizontal_resolution > 0xFFFF || mode.vertical_resolution > 0xFFFF ||
	    mode.pixels_per_scan_line < mode.horizontal_resolution || line > 0xFFFF)
		return false;

	s.orig_video_isVGA = VIDEO_TYPE_EFI;
	s.lfb_width = static_cast<uint16_t>(mode.horizontal_resolution);
	s.lfb_height = static_cast<uint16_t>(mode.vertical_resolution);
	s.lfb_depth = static_cast<uint16_t>(depth);
	s.lfb_linelength = static_cast<uint16_t>(line);
	s.lfb_base = static_cast<uint32_t>(fb_base);
	s.ext_lfb_base = static_cast<uint32_t>(fb_base >> 32);
	if (s.ext_lfb_base)
		s.capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
	// In bytes: for this type kernels read lfb_size as the frame buffer's
	// size, not as the 64 KiB units of a VESA mode's display memory.
	s.lfb_size = fb_size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(fb_size);
	s.pages = 1;
	*si = s;
	return true;
}

} // namespace uefi
