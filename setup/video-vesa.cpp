// The VESA driver: the display firmware's VBE text modes and its graphics
// modes with a linear frame buffer, and for a graphics mode everything
// the kernel needs to draw: the buffer, its geometry, the pixel layout,
// the palette width and the firmware's protected-mode interface.

#include "video.h"

// The controller information block (function 0x4F00), as the VBE standard lays it out.
struct vesa_general_info {
	u32 signature;      // "VESA"
	u16 version;        // BCD, 0x0300 for 3.0
	u32 vendor_string;  // far pointer
	u32 capabilities;   // bit 0: the DAC can switch to 8 bits per colour
	u16 video_mode_ptr_off; // the firmware's mode list, ended by 0xFFFF
	u16 video_mode_ptr_seg;
	u16 total_memory;   // in 64 KiB units
	u8 reserved[236];
} __attribute__((packed));
static_assert(sizeof(struct vesa_general_info) == 256);
static_assert(offsetof(struct vesa_general_info, version) == 4);
static_assert(offsetof(struct vesa_general_info, capabilities) == 10);
static_assert(offsetof(struct vesa_general_info, video_mode_ptr_off) == 14);
static_assert(offsetof(struct vesa_general_info, total_memory) == 18);

// The mode information block (function 0x4F01).
struct vesa_mode_info {
	u16 mode_attr;      // 0 supported, 2 firmware text output, 3 colour, 4 graphics, 7 LFB
	u8 win_attr[2];
	u16 win_grain, win_size;
	u16 win_seg[2];
	u32 win_scheme;
	u16 logical_scan;   // bytes per scan line
	u16 h_res, v_res;   // pixels, or columns and rows of a text mode
	u8 char_width, char_height;
	u8 memory_planes;
	u8 bpp;
	u8 banks;
	u8 memory_layout;   // 4 packed pixel, 6 direct colour
	u8 bank_size;
	u8 image_planes;
	u8 page_function;
	u8 rmask, rpos, gmask, gpos, bmask, bpos;
	u8 resv_mask, resv_pos;
	u8 dcm_info;
	u32 lfb_ptr;        // physical address of the linear frame buffer
	u8 reserved[212];
} __attribute__((packed));
static_assert(sizeof(struct vesa_mode_info) == 256);
static_assert(offsetof(struct vesa_mode_info, logical_scan) == 16);
static_assert(offsetof(struct vesa_mode_info, h_res) == 18);
static_assert(offsetof(struct vesa_mode_info, v_res) == 20);
static_assert(offsetof(struct vesa_mode_info, memory_planes) == 24);
static_assert(offsetof(struct vesa_mode_info, bpp) == 25);
static_assert(offsetof(struct vesa_mode_info, memory_layout) == 27);
static_assert(offsetof(struct vesa_mode_info, image_planes) == 29);
static_assert(offsetof(struct vesa_mode_info, rmask) == 31);
static_assert(offsetof(struct vesa_mode_info, resv_pos) == 38);
static_assert(offsetof(struct vesa_mode_info, lfb_ptr) == 40);

#define VBE_OK 0x004f
#define VESA_SIGNATURE 0x41534556 // "VESA" as a little-endian word

// mode_attr
#define VESA_ATTR_TEXT_MASK 0x15 // supported, firmware text output, graphics
#define VESA_ATTR_TEXT 0x05      // ... of which a text mode has the first two
#define VESA_ATTR_LFB_GRAPHICS 0x99 // supported, colour, graphics, linear frame buffer
#define VESA_MODE_LFB 0x4000     // set-mode flag: use the linear frame buffer

struct vesa_general_info vginfo;
struct vesa_mode_info vminfo;

static bool vesa_text_mode(u16 attr)
{
	return (attr & VESA_ATTR_TEXT_MASK) == VESA_ATTR_TEXT;
}

static bool vesa_lfb_graphics_mode(u16 attr)
{
	return (attr & VESA_ATTR_LFB_GRAPHICS) == VESA_ATTR_LFB_GRAPHICS;
}

// Ask for the mode block of a VBE mode into vminfo; reg is the image to
// use, its output lands in *oreg.
static bool vesa_query_mode(struct biosregs *reg, u16 mode, struct biosregs *oreg)
{
	memset(&vminfo, 0, sizeof(vminfo));
	reg->ax = 0x4f01;
	reg->cx = mode;
	reg->di = ds_ofs(&vminfo);
	intcall(0x10, reg, oreg);
	return oreg->ax == VBE_OK;
}

static int vesa_probe(void)
{
	struct biosregs ireg, oreg;
	struct mode_info *mi;
	u16 mode;
	addr_t mode_ptr;
	int nmodes = 0;

	video_vesa.modes = GET_HEAP(struct mode_info, 0);

	initregs(&ireg);
	ireg.ax = 0x4f00;
	ireg.di = ds_ofs(&vginfo);
	intcall(0x10, &ireg, &oreg);

	if (oreg.ax != VBE_OK || vginfo.signature != VESA_SIGNATURE || vginfo.version <= 0x0101)
		return 0; // no VBE firmware, or one too old to have a linear frame buffer

	set_fs(vginfo.video_mode_ptr_seg);
	mode_ptr = vginfo.video_mode_ptr_off;

	// A list without its terminator ends with its segment.
	while (mode_ptr <= 0xfffe && (mode = rdfs16(mode_ptr)) != 0xffff) {
		mode_ptr += 2;

		if (!heap_free(sizeof(*mi)))
			break; // the heap is full: the modes found so far

		if (mode & ~0x1ff)
			continue;

		if (!vesa_query_mode(&ireg, mode, &oreg))
			continue;

		if (vesa_text_mode(vminfo.mode_attr)) {
			mi = GET_HEAP(struct mode_info, 1);
			mi->mode = mode + MODE_VESA_BASE;
			mi->depth = 0;
		} else if (vesa_lfb_graphics_mode(vminfo.mode_attr) &&
			   (vminfo.memory_layout & ~2) == 4 && vminfo.memory_planes == 1) {
			// Packed pixel (4) or direct colour (6), in a single plane.
			mi = GET_HEAP(struct mode_info, 1);
			mi->mode = mode + MODE_VESA_BASE;
			mi->depth = vminfo.bpp;
		} else {
			continue;
		}
		mi->x = vminfo.h_res;
		mi->y = vminfo.v_res;
		nmodes++;
	}

	return nmodes;
}

// Palette modes: ask for 8 bits per colour where the DAC can; the colour
// fields then all take the DAC width, at position 0.
static void vesa_dac_set_8bits(void)
{
	struct biosregs ireg, oreg;
	u8 dac_size = 6;

	if (vginfo.capabilities & 1) {
		initregs(&ireg);
		ireg.ax = 0x4f08;
		ireg.bh = 0x08; // BL 0: set the width
		intcall(0x10, &ireg, &oreg);
		if (oreg.ax == VBE_OK)
			dac_size = oreg.bh;
	}

	struct screen_info *si = &boot_params.screen_info;
	si->red_size = si->green_size = si->blue_size = si->rsvd_size = dac_size;
	si->red_pos = si->green_pos = si->blue_pos = si->rsvd_pos = 0;
}

// Where the firmware's protected-mode interface lies, when it has one.
static void vesa_store_pm_info(void)
{
	struct biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ax = 0x4f0a; // BL 0: the interface's address
	intcall(0x10, &ireg, &oreg);

	if (oreg.ax != VBE_OK)
		return;

	boot_params.screen_info.vesapm_seg = oreg.es;
	boot_params.screen_info.vesapm_off = oreg.di;
}

static void vesa_store_mode_params_graphics(void)
{
	struct screen_info *si = &boot_params.screen_info;

	si->orig_video_isVGA = VIDEO_TYPE_VLFB;
	si->vesa_attributes = vminfo.mode_attr;
	si->lfb_linelength = vminfo.logical_scan;
	si->lfb_width = vminfo.h_res;
	si->lfb_height = vminfo.v_res;
	si->lfb_depth = vminfo.bpp;
	si->pages = vminfo.image_planes;
	si->lfb_base = vminfo.lfb_ptr;
	memcpy(&si->red_size, &vminfo.rmask, 8); // the eight field sizes and positions, in order

	// As the firmware counts it: 64 KiB units.
	si->lfb_size = vginfo.total_memory;

	if (vminfo.bpp <= 8)
		vesa_dac_set_8bits();

	vesa_store_pm_info();
}

static int vesa_set_mode(struct mode_info *mode)
{
	struct biosregs ireg, oreg;
	int is_graphic;
	u16 vesa_mode = mode->mode - MODE_VESA_BASE;

	initregs(&ireg);
	if (!vesa_query_mode(&ireg, vesa_mode, &oreg))
		return -1;

	if (vesa_text_mode(vminfo.mode_attr)) {
		is_graphic = 0;
	} else if (vesa_lfb_graphics_mode(vminfo.mode_attr)) {
		vesa_mode |= VESA_MODE_LFB;
		is_graphic = 1;
	} else {
		return -1; // neither a text mode nor a frame buffer we can hand over
	}

	initregs(&ireg);
	ireg.ax = 0x4f02;
	ireg.bx = vesa_mode;
	intcall(0x10, &ireg, &oreg);

	if (oreg.ax != VBE_OK)
		return -1;

	graphic_mode = is_graphic;
	if (!is_graphic) {
		// The firmware data area has the rows and columns of an unlisted mode.
		force_x = mode->x;
		force_y = mode->y;
		do_restore = 1;
	} else {
		vesa_store_mode_params_graphics();
	}

	return 0;
}

void vesa_store_edid(void)
{
	// The zero page's EDID block is left as the loader gave it.
}

struct card_info video_vesa = {
	.card_name = "VESA",
	.set_mode = vesa_set_mode,
	.probe = vesa_probe,
	.modes = nullptr,
	.nmodes = 0,
	.unsafe = 0,
	.xmode_first = MODE_VESA_BASE,
	.xmode_n = 0x200,
};
