/*
 * The demo kernels' report (the 32-bit demo/ and the 64-bit demo64/): on
 * COM1 and on the text screen, what a kernel received from the setup
 * stage. Each kernel shows its own processor state between the title and
 * the body; the rest is the same for both.
 *
 * The screen is taken as screen_info describes it. In a text mode the
 * report goes to the text buffer at the recorded columns and rows, and the
 * last row is a status bar that names that geometry ("demo: this is row 25
 * of 25, 80 columns"): a wrong column or row count shows as a bar that is
 * cut short, wraps or sits off the last row. In a VESA graphics mode with a
 * linear frame buffer, and in the frame buffer UEFI firmware set up (there
 * is no VGA text mode from UEFI), nothing goes to the text screen; the
 * kernel draws a test picture from the recorded frame buffer fields (fb.h)
 * and describes the frame buffer on COM1 in one line beginning with "FB ".
 * Started from UEFI, the report adds a line on what the firmware's tables
 * gave (efi_info, acpi_rsdp_addr).
 *
 * The ramdisk a loader placed (ramdisk_image and ramdisk_size, with the
 * upper halves in ext_ramdisk_image and ext_ramdisk_size) is one line, in
 * a format that tests read and that stays as it is:
 *   "Ramdisk 0x07f5e000 size 123456 crc32 0x1234abcd"   (address in hex,
 *       size in decimal bytes, the CRC-32 of those bytes as zlib computes it)
 *   "Ramdisk none"                                      (both fields 0)
 *   "Ramdisk 0x00100400 size 4096 not read: overlaps the kernel (0x00100000-0x0010f000)"
 *       and likewise "overlaps the zero page (...)", "ends past 4 GiB"
 *       (also when an upper half is set; the address is then shown whole).
 *
 * Command-line words:
 *   demo.exit     end the run when the report is out: QEMU's isa-debug-exit
 *                 (port 0xf4) gets DEMO_EXIT_DEFAULT, so QEMU exits with
 *                 status 33; Bochs is asked to shut down (port 0x8900).
 *   demo.exit=N   the same with the value N (0 to 255): QEMU status 2N+1.
 * Without demo.exit the kernel halts for good once the report is out.
 */
#ifndef DEMO_REPORT_H
#define DEMO_REPORT_H

#include <stddef.h>

#include "bootparam.h"
#include "checks.h"
#include "records.h"

/* Whether the zero page was built by the UEFI start program: it records the
   firmware's system table in efi_info, which the setup stage leaves zero. */
inline bool started_from_uefi(const boot_params &zp)
{
	return zp.efi_info.efi_systab != 0 || zp.efi_info.efi_systab_hi != 0;
}

/* COM1 at 115200 baud, and the text screen the setup stage left. */
void report_open(const boot_params &zp);

/* The title bar: one line, filling its rows on the screen. */
void report_title(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_heading(const char *text);

/* "Check: all N items as expected", or the items that were not. */
void report_check(const handover_check *checks, size_t n);

/* Where the kernel lies in physical memory, from its first byte to the end
   of its bss: a ramdisk there is not read. */
struct kernel_span {
	uint32_t start, end;
};

/* Everything after the processor state: the command line, the memory map
   and sizes, the ramdisk, the boot records (records.h), the keyboard, the
   video mode, the test picture and the status row. */
void report_body(const boot_params &zp, kernel_span kernel, const records_found &records);

/* A memory-map type's name, or nullptr for a type with none. */
const char *e820_type_name(uint32_t type);

/* The last line; then the emulator run ends (demo.exit) or the kernel halts. */
[[noreturn]] void report_close(const boot_params &zp);

#endif
