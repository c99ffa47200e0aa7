/* The demo kernels' report; see report.h. */
#include "report.h"

#include "fb.h"
#include "rt.h"
#include "textbuf.h"

namespace {

constexpr const char *EXIT_WORD = "demo.exit";
constexpr uint8_t DEMO_EXIT_DEFAULT = 0x10; /* QEMU status (0x10 << 1) | 1 = 33 */
constexpr size_t CMDLINE_READ_MAX = 4096;   /* bound on the bytes read at cmd_line_ptr */
constexpr size_t CMDLINE_SHOW_MAX = 120;    /* with its heading, about two screen rows */
constexpr uint64_t ADDRESS_4G = 0x100000000ull;

/* screen_info.orig_video_isVGA values the setup stage stores. */
constexpr uint8_t VIDEO_IS_VGA = 0x01;
constexpr uint8_t VIDEO_IS_VESA_LFB = 0x23;  /* graphics mode: no text buffer */
constexpr uint8_t VIDEO_IS_EFI_FB = VIDEO_TYPE_EFI; /* UEFI's frame buffer: no text buffer */
constexpr uint8_t VIDEO_MODE_MDA = 0x07;     /* monochrome text, buffer at 0xB0000 */
/* BL of the EGA information call comes back unchanged without EGA or VGA firmware. */
constexpr uint8_t EGA_INFO_NONE = 0x10;

constexpr uint8_t ATTR_TEXT = vga_attr(VGA_LIGHT_GREY);
constexpr uint8_t ATTR_TITLE = vga_attr(VGA_WHITE, VGA_BLUE);
constexpr uint8_t ATTR_HEADING = vga_attr(VGA_YELLOW);
constexpr uint8_t ATTR_GOOD = vga_attr(VGA_LIGHT_GREEN);
constexpr uint8_t ATTR_BAD = vga_attr(VGA_LIGHT_RED);
constexpr uint8_t ATTR_STATUS = vga_attr(VGA_BLACK, VGA_CYAN);
/* A monochrome adapter knows only normal, bright and reverse video. */
constexpr uint8_t MONO_NORMAL = 0x07;
constexpr uint8_t MONO_BRIGHT = 0x0F;
constexpr uint8_t MONO_REVERSE = 0x70;
constexpr unsigned DEFAULT_COLS = 80;
constexpr unsigned DEFAULT_ROWS = 25;
/* The text window at 0xB8000 (0xB0000 for monochrome) holds 32 KiB. */
constexpr unsigned TEXT_WINDOW_BYTES = 0x8000;
constexpr unsigned TEXT_COLS_MIN = 20, TEXT_ROWS_MIN = 10;

/* The text screen the report goes to. Its last row is the demo's status
   row, outside the part that scrolls. */
struct demo_screen {
	bool open;
	bool mono;
	bool size_fallback; /* the recorded size was no text screen: 80x25 taken */
	uint32_t buffer;
	unsigned cols, rows;
};
demo_screen scr;

uint8_t screen_attr(uint8_t a)
{
	if (!scr.mono)
		return a;
	switch (a) {
	case ATTR_TITLE:
	case ATTR_STATUS:
		return MONO_REVERSE;
	case ATTR_HEADING:
	case ATTR_BAD:
		return MONO_BRIGHT;
	default:
		return MONO_NORMAL;
	}
}

void attr(uint8_t a)
{
	screen_set_attr(screen_attr(a));
}

void heading(const char *text)
{
	attr(ATTR_HEADING);
	put_str(text);
	attr(ATTR_TEXT);
}

/* Standard firmware modes that are graphics modes, without a text buffer. */
bool firmware_graphics_mode(uint8_t mode)
{
	return (mode >= 0x04 && mode <= 0x06) || (mode >= 0x08 && mode <= 0x13);
}

/* Use the text screen the setup stage left, at the size it recorded. */
void open_screen(const screen_info &si)
{
	if (fb_mode(si) || firmware_graphics_mode(si.orig_video_mode))
		return;
	scr.mono = si.orig_video_mode == VIDEO_MODE_MDA;
	scr.buffer = scr.mono ? VGA_MONO_TEXT_BUFFER : VGA_COLOR_TEXT_BUFFER;
	scr.cols = si.orig_video_cols;
	scr.rows = si.orig_video_lines;
	if (scr.cols < TEXT_COLS_MIN || scr.rows < TEXT_ROWS_MIN ||
	    scr.cols * scr.rows * 2 > TEXT_WINDOW_BYTES) {
		scr.cols = DEFAULT_COLS;
		scr.rows = DEFAULT_ROWS;
		scr.size_fallback = true;
	}
	scr.open = true;
	/* The report scrolls above the status row. */
	screen_init(scr.buffer, scr.mono ? VGA_MONO_CRTC_PORT : VGA_COLOR_CRTC_PORT, scr.cols,
		    scr.rows - 1);
	set_outputs(outputs() | OUT_SCREEN);
}

/* The status row, the screen's last: written straight into the text buffer
   at the recorded geometry, so that a wrong column or row count shows as a
   bar that does not fill the last row. */
void write_status_row()
{
	if (!scr.open)
		return;
	text_buf t{};
	append(t, "demo: this is row ");
	append_uint(t, scr.rows);
	append(t, " of ");
	append_uint(t, scr.rows);
	append(t, ", ");
	append_uint(t, scr.cols);
	append(t, " columns");
	volatile uint16_t *row =
		reinterpret_cast<volatile uint16_t *>(scr.buffer) + (scr.rows - 1) * scr.cols;
	const uint16_t a = static_cast<uint16_t>(screen_attr(ATTR_STATUS) << 8);
	for (unsigned c = 0; c < scr.cols; c++) {
		char ch = c < t.len ? t.data[c] : ' ';
		if (c + 1 == scr.cols)
			ch = '|'; /* the last column */
		row[c] = static_cast<uint16_t>(a | static_cast<uint8_t>(ch));
	}
}

/* The command line, or nullptr; *len is its length (bounded). */
const char *command_line(const boot_params &zp, size_t *len)
{
	const uint32_t ptr = zp.hdr.cmd_line_ptr;
	if (!ptr) {
		*len = 0;
		return nullptr;
	}
	const char *text = reinterpret_cast<const char *>(ptr);
	*len = str_nlen(text, CMDLINE_READ_MAX);
	return text;
}

void show_command_line(const char *text, size_t len)
{
	if (!text) {
		heading("Command line: none (cmd_line_ptr 0)\n");
		return;
	}
	attr(ATTR_HEADING);
	print("Command line (%p, %u bytes%s):", text, static_cast<unsigned>(len),
	      len == CMDLINE_READ_MAX ? " or more, no NUL" : "");
	attr(ATTR_TEXT);
	put_char(' ');
	const size_t shown = len < CMDLINE_SHOW_MAX ? len : CMDLINE_SHOW_MAX;
	for (size_t i = 0; i < shown; i++) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		put_char(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
	}
	put_str(shown < len ? "...\n" : "\n");
}


void show_memory(const boot_params &zp)
{
	char size_text[SIZE_TEXT_MAX];
	const unsigned entries = zp.e820_entries;
	const unsigned shown = entries < E820_MAX_ENTRIES_ZEROPAGE ? entries : E820_MAX_ENTRIES_ZEROPAGE;
	attr(ATTR_HEADING);
	print("Memory map: %u entries\n", entries);
	attr(ATTR_TEXT);
	uint64_t usable = 0;
	for (unsigned i = 0; i < shown; i++) {
		const boot_e820_entry &m = zp.e820_table[i];
		const uint64_t last = m.addr + m.size - (m.size ? 1 : 0);
		print(" %016llx-%016llx %10s  ", static_cast<unsigned long long>(m.addr),
		      static_cast<unsigned long long>(last), format_size(size_text, m.size));
		if (const char *name = e820_type_name(m.type))
			print("%s\n", name);
		else
			print("type %u\n", m.type);
		if (m.type == E820_TYPE_RAM)
			usable += m.size;
	}
	print(" Usable %s", format_size(size_text, usable));
	print("   alt_mem_k %u (%s)", zp.alt_mem_k, format_size(size_text, uint64_t{zp.alt_mem_k} << 10));
	print("   ext_mem_k %u (%s)\n", zp.screen_info.ext_mem_k,
	      format_size(size_text, uint64_t{zp.screen_info.ext_mem_k} << 10));
}

/* Whether [a, a + n) and [b_start, b_end) share a byte. */
bool overlaps(uint64_t a, uint64_t n, uint64_t b_start, uint64_t b_end)
{
	return n && a < b_end && b_start < a + n;
}

/* The ramdisk in one line (its format: report.h). Its bytes are read only
   where reading them tells something: below 4 GiB, where the 32-bit kernel
   reaches with paging off and the 64-bit one through its identity map, and
   clear of the kernel and the zero page, whose own bytes would be summed
   instead. */
void show_ramdisk(const boot_params &zp, kernel_span kernel)
{
	const uint64_t addr = uint64_t{zp.ext_ramdisk_image} << 32 | zp.hdr.ramdisk_image;
	const uint64_t size = uint64_t{zp.ext_ramdisk_size} << 32 | zp.hdr.ramdisk_size;
	heading("Ramdisk");
	if (!addr && !size) {
		put_str(" none\n");
		return;
	}
	const uint64_t zp_start = reinterpret_cast<uintptr_t>(&zp);
	if (addr < ADDRESS_4G && size <= ADDRESS_4G - addr) {
		/* What the ramdisk must stay clear of, and the name for it. */
		const struct {
			const char *name;
			uint64_t start, end;
		} keep_clear[] = {{"the kernel", kernel.start, kernel.end},
				  {"the zero page", zp_start, zp_start + sizeof zp}};
		for (const auto &r : keep_clear) {
			if (!overlaps(addr, size, r.start, r.end))
				continue;
			print(" 0x%08x size %u", static_cast<uint32_t>(addr), static_cast<uint32_t>(size));
			attr(ATTR_BAD);
			print(" not read: overlaps %s (0x%08x-0x%08x)\n", r.name, static_cast<uint32_t>(r.start),
			      static_cast<uint32_t>(r.end));
			attr(ATTR_TEXT);
			return;
		}
		print(" 0x%08x size %u crc32 0x%08x\n", static_cast<uint32_t>(addr),
		      static_cast<uint32_t>(size),
		      crc32(static_cast<uint32_t>(addr), static_cast<uint32_t>(size)));
		return;
	}
	print(" 0x%08llx size %llu", static_cast<unsigned long long>(addr),
	      static_cast<unsigned long long>(size));
	attr(ATTR_BAD);
	put_str(" not read: ends past 4 GiB\n");
	attr(ATTR_TEXT);
}

void show_keyboard(uint8_t status)
{
	/* The firmware's shift-state byte (interrupt 0x16, AH 0x02). */
	static const char *const bits[8] = {"RShift", "LShift", "Ctrl", "Alt",
					    "ScrollLock", "NumLock", "CapsLock", "Insert"};
	heading("Keyboard");
	print(" status %02x:", status);
	if (!status)
		put_str(" nothing on");
	for (unsigned i = 0; i < 8; i++)
		if (status & (1u << i))
			print(" %s", bits[i]);
	put_char('\n');
}

/* A mode number as set in hdr.vid_mode, in words. Numbers that could mean
   more than one thing are named by their most likely meaning. */
void describe_vid_mode(uint16_t vid_mode)
{
	static const char *const builtin[8] = {
		"80x25", "8-point font: 80x50, or 80x43 on EGA", "80x43", "80x28", nullptr,
		"80x30", "80x34", "80x60"};
	switch (vid_mode) {
	case 0xFFFF:
		put_str("standard 80x25");
		return;
	case 0xFFFE:
		put_str("extended: the 8-point font");
		return;
	case 0xFFFD:
		put_str("ask: the mode menu");
		return;
	case 0x0F04:
		put_str("keep the mode found");
		return;
	}
	const uint16_t m = vid_mode & 0x7FFF;
	if (m >= 0x0F00 && m <= 0x0F07)
		print("built-in text mode %s", builtin[m - 0x0F00]);
	else if (m < 0x0100)
		print("menu entry %u", m);
	else if (m < 0x0180)
		print("firmware mode 0x%02x", m - 0x0100);
	else if (m >= 0x0200 && m < 0x0400)
		print("VESA mode 0x%03x", m - 0x0200);
	else
		print("resolution code: %u columns, %u rows", m & 0xFF, m >> 8);
	if (vid_mode & 0x8000)
		put_str(", display end fitted to the rows");
}

/* The adapter class as the VGA driver's firmware calls found it. */
const char *adapter_name(const screen_info &s)
{
	if (s.orig_video_isVGA == VIDEO_IS_VGA)
		return "VGA";
	return (s.orig_video_ega_bx & 0xFF) == EGA_INFO_NONE ? "CGA" : "EGA";
}

/* A firmware mode number: decimal up to 9, else hexadecimal. */
void put_firmware_mode(uint8_t mode)
{
	if (mode < 10)
		print("%u", mode);
	else
		print("0x%x", mode);
}

/* The frame buffer in one line: address, size, depth, line length, the
   size@position of each colour field, and the video memory. */
void show_frame_buffer(const screen_info &s)
{
	print(" FB 0x%08llx %ux%u %ubpp line %u r%u@%u g%u@%u b%u@%u x%u@%u",
	      static_cast<unsigned long long>(fb_base(s)), s.lfb_width, s.lfb_height, s.lfb_depth,
	      s.lfb_linelength, s.red_size, s.red_pos, s.green_size, s.green_pos, s.blue_size,
	      s.blue_pos, s.rsvd_size, s.rsvd_pos);
	// The firmware's frame buffer gives its size in bytes, a VESA mode its
	// display memory in 64 KiB units.
	if (s.orig_video_isVGA == VIDEO_IS_EFI_FB)
		print(" size %u bytes", s.lfb_size);
	else
		print(" size %ux64KiB", s.lfb_size);
	if (s.lfb_depth == 8 && s.orig_video_isVGA == VIDEO_IS_VESA_LFB)
		print(", palette DAC %u bits", s.red_size);
	put_char('\n');
}

void show_requested(uint16_t vid_mode)
{
	print(" Requested: vid_mode %04x, ", vid_mode);
	describe_vid_mode(vid_mode);
	put_char('\n');
}

void show_video(const boot_params &zp)
{
	const screen_info &s = zp.screen_info;
	const uint16_t vid_mode = zp.hdr.vid_mode;
	heading("Video:");
	if (s.orig_video_isVGA == VIDEO_IS_EFI_FB) {
		print(" UEFI graphics output %ux%u, %u bits: the firmware's frame buffer, no text screen\n",
		      s.lfb_width, s.lfb_height, s.lfb_depth);
		show_requested(vid_mode);
		show_frame_buffer(s);
		return;
	}
	if (s.orig_video_isVGA == VIDEO_IS_VESA_LFB) {
		print(" VESA graphics %ux%u, %u bits\n", s.lfb_width, s.lfb_height, s.lfb_depth);
		show_requested(vid_mode);
		show_frame_buffer(s);
		print(" Mode attributes %04x, pages %u, protected-mode interface %04x:%04x\n",
		      s.vesa_attributes, s.pages, s.vesapm_seg, s.vesapm_off);
		return;
	}
	if (!s.orig_video_cols && !s.orig_video_lines && !s.orig_video_points) {
		put_str(" no screen state recorded\n");
		show_requested(vid_mode);
		return;
	}
	const uint16_t requested = vid_mode & 0x7FFF;
	if (firmware_graphics_mode(s.orig_video_mode)) {
		print(" %s graphics mode ", adapter_name(s));
		put_firmware_mode(s.orig_video_mode);
		print(", %u by %u characters of %u scan lines; no text buffer, the report is on COM1 only\n",
		      s.orig_video_cols, s.orig_video_lines, s.orig_video_points);
	} else {
		if (s.orig_video_mode == VIDEO_MODE_MDA) {
			put_str(" monochrome text mode 7");
		} else if (requested >= 0x0200 && requested < 0x0400) {
			print(" VESA text mode 0x%03x (firmware mode ", requested - 0x0200);
			put_firmware_mode(s.orig_video_mode);
			put_char(')');
		} else {
			print(" %s text mode ", adapter_name(s));
			put_firmware_mode(s.orig_video_mode);
		}
		print(", %u columns x %u rows, font %u scan lines\n", s.orig_video_cols,
		      s.orig_video_lines, s.orig_video_points);
	}
	print(" Cursor at column %u, row %u, %s; display page %u\n", s.orig_x, s.orig_y,
	      s.flags & VIDEO_FLAGS_NOCURSOR ? "hidden" : "shown", s.orig_video_page);
	show_requested(vid_mode);
	print(" Recorded: mode %02x cols %u lines %u isVGA %02x points %u flags %02x ega_bx %04x\n",
	      s.orig_video_mode, s.orig_video_cols, s.orig_video_lines, s.orig_video_isVGA,
	      s.orig_video_points, s.flags, s.orig_video_ega_bx);
	if (scr.size_fallback) {
		attr(ATTR_BAD);
		print(" %ux%u is no text screen: the report uses %ux%u\n", s.orig_video_cols,
		      s.orig_video_lines, DEFAULT_COLS, DEFAULT_ROWS);
		attr(ATTR_TEXT);
	}
}

/* The test picture in a frame buffer mode; a line on the result. */
void show_test_picture(const screen_info &s)
{
	if (!fb_mode(s))
		return;
	if (const char *why = fb_unusable(s)) {
		print(" Test picture not drawn: %s\n", why);
		return;
	}
	fb_draw_test_picture(s);
	put_str(" Test picture drawn: border, red, green and blue bars, ramps, the mode\n");
}

/* Started from UEFI: what the firmware's tables gave. */
void show_firmware(const boot_params &zp)
{
	if (!started_from_uefi(zp))
		return;
	const efi_info &ei = zp.efi_info;
	const char sig[5] = {static_cast<char>(ei.efi_loader_signature),
			     static_cast<char>(ei.efi_loader_signature >> 8),
			     static_cast<char>(ei.efi_loader_signature >> 16),
			     static_cast<char>(ei.efi_loader_signature >> 24), 0};
	heading("UEFI");
	print(" signature %08x", ei.efi_loader_signature);
	bool text = true;
	for (unsigned i = 0; i < 4; i++)
		text = text && sig[i] >= 0x20 && sig[i] < 0x7F;
	if (text)
		print(" (%s)", sig);
	print(", system table 0x%llx, memory map 0x%llx (%u bytes, %u a descriptor, version %u), "
	      "ACPI RSDP 0x%llx\n",
	      static_cast<unsigned long long>(uint64_t{ei.efi_systab_hi} << 32 | ei.efi_systab),
	      static_cast<unsigned long long>(uint64_t{ei.efi_memmap_hi} << 32 | ei.efi_memmap),
	      ei.efi_memmap_size, ei.efi_memdesc_size, ei.efi_memdesc_version,
	      static_cast<unsigned long long>(zp.acpi_rsdp_addr));
}

/* The exit value asked for on the command line, or -1 for none. */
int exit_request(const char *cmdline, size_t len)
{
	const char *value;
	size_t value_len;
	if (!cmdline || !cmdline_find(cmdline, len, EXIT_WORD, &value, &value_len))
		return -1;
	if (!value)
		return DEMO_EXIT_DEFAULT;
	uint32_t v;
	if (parse_u32(value, value_len, &v) && v <= 0xFF)
		return static_cast<int>(v);
	attr(ATTR_BAD);
	print("%s: value is not a number from 0 to 255, using %u\n", EXIT_WORD, DEMO_EXIT_DEFAULT);
	attr(ATTR_TEXT);
	return DEMO_EXIT_DEFAULT;
}

} // namespace

const char *e820_type_name(uint32_t type)
{
	switch (type) {
	case E820_TYPE_RAM:
		return "usable";
	case E820_TYPE_RESERVED:
		return "reserved";
	case E820_TYPE_ACPI:
		return "ACPI data";
	case E820_TYPE_NVS:
		return "ACPI NVS";
	case E820_TYPE_UNUSABLE:
		return "unusable";
	case E820_TYPE_PMEM:
		return "persistent";
	default:
		return nullptr;
	}
}

void report_open(const boot_params &zp)
{
	serial_init(COM1_PORT, DEFAULT_BAUD);
	set_outputs(OUT_SERIAL);
	put_char('\n');
	open_screen(zp.screen_info);
}

void report_title(const char *fmt, ...)
{
	attr(ATTR_TITLE);
	va_list ap;
	va_start(ap, fmt);
	const int n = vprint(fmt, ap);
	va_end(ap);
	/* The title bar fills its screen rows; the serial line gets no trailing blanks. */
	if (scr.open) {
		const unsigned sinks = outputs();
		set_outputs(sinks & OUT_SCREEN);
		print("%*s", static_cast<int>((scr.cols - n % scr.cols) % scr.cols), "");
		set_outputs(sinks);
	}
	attr(ATTR_TEXT);
	put_char('\n');
}

void report_heading(const char *text)
{
	heading(text);
}

void report_check(const handover_check *checks, size_t n)
{
	unsigned bad = 0;
	for (size_t i = 0; i < n; i++)
		bad += !checks[i].ok;
	if (!bad) {
		attr(ATTR_GOOD);
		print("Check: all %u items as expected\n", static_cast<unsigned>(n));
	} else {
		attr(ATTR_BAD);
		print("Check: %u of %u unexpected:\n", bad, static_cast<unsigned>(n));
		for (size_t i = 0; i < n; i++)
			if (!checks[i].ok)
				print(" %s=%llx", checks[i].name, static_cast<unsigned long long>(checks[i].got));
		put_char('\n');
	}
	attr(ATTR_TEXT);
}

void report_body(const boot_params &zp, kernel_span kernel, const records_found &records)
{
	/* A report longer than the screen scrolls below the processor state. */
	screen_keep_rows();
	size_t cmdline_len;
	const char *cmdline = command_line(zp, &cmdline_len);
	show_command_line(cmdline, cmdline_len);
	show_firmware(zp);
	show_memory(zp);
	show_ramdisk(zp, kernel);
	records_show(records, zp);
	show_keyboard(zp.kbd_status);
	show_video(zp);
	show_test_picture(zp.screen_info);
	write_status_row();
}

void report_close(const boot_params &zp)
{
	/* The last line ends without a new line on the screen, so that a full
	   screen does not scroll its first line away for an empty one. */
	size_t cmdline_len;
	const char *cmdline = command_line(zp, &cmdline_len);
	const int exit_value = exit_request(cmdline, cmdline_len);
	if (exit_value >= 0)
		print("Ending the emulator run (%s, value %d).", EXIT_WORD, exit_value);
	else
		print("Halted. Add %s to the command line to end an emulator run.", EXIT_WORD);
	screen_sync_cursor();
	serial_putc('\r');
	serial_putc('\n');
	if (exit_value >= 0)
		emulator_exit(static_cast<uint8_t>(exit_value));
	halt_forever();
}
