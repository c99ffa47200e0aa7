/*
 * The UEFI start program's fixed places: its two entries and the parameter
 * block mkboot fills in each image that carries it.
 *
 * The program is one flat piece (ustart.bin), stored behind the kernel's
 * code. Its first bytes:
 *
 *   at 0                     the firmware's entry, the image's PE entry
 *                            point (uefi_entry: the firmware's calling
 *                            convention, RCX the image handle, RDX the
 *                            system table)
 *   at START_PARAMS_OFFSET   the parameter block, linked as zeros and
 *                            filled by mkboot
 *   at START_HANDOVER_ENTRY  the EFI hand-over entry (uefi_handover_entry:
 *                            64-bit, System V convention, RDI the image
 *                            handle, RSI the system table, RDX the zero
 *                            page the loader filled)
 *
 * A loader calls the hand-over entry at the kernel's first byte +
 * handover_offset + 0x200; with the entry at 0x200 of the program,
 * handover_offset is the program's offset from the kernel's first byte.
 *
 * The parameter block holds the image's setup header as mkboot wrote it:
 * a loader that enters through the hand-over has loaded only the bytes
 * behind the setup sectors and may have written over header fields in its
 * zero page (code32_start among them), while the program needs the
 * kernel's own values (its entry, pref_address, init_size, the stored
 * size, the alignment) and the header copy for the zero page it builds.
 *
 * It also holds the kernel's own memory (kernel_memory): the bytes the
 * kernel needs where it runs, from its first byte, which the header's
 * init_size does not tell, since init_size covers this program too (a BIOS
 * loader loads it with the kernel). Both entries place the kernel by it:
 * the program, which runs from its own copy of these bytes, needs nothing
 * behind the kernel at the kernel's new place. 0 in a block that an older
 * mkboot filled, where the field was reserved: init_size then stands for it.
 *
 * Usable from C++ and assembly; little-endian, packed. entry.S places the
 * pieces with .org, start.ld checks their addresses.
 */
#ifndef UEFI_START_PARAMS_H
#define UEFI_START_PARAMS_H

#include "bootparam.h" /* SETUP_HEADER_OFFSET, setup_header */

#define START_PARAMS_OFFSET   0x10        /* the block, from the program's first byte */
#define START_HANDOVER_ENTRY  0x200       /* the hand-over entry, from the program's first byte */
#define START_PARAMS_MAGIC    0x50534D52u /* "RMSP" once mkboot has filled the block */
#define START_PARAMS_VERSION  1
#define START_PARAMS_HEADER   0x10        /* the header copy, in the block */
#define START_HEADER_SIZE     123         /* sizeof(setup_header): 0x1F1 to 0x26C */
#define START_PARAMS_SIZE     (START_PARAMS_HEADER + START_HEADER_SIZE)

/* The loader's call lands at handover_offset + this from the kernel's first byte. */
#define START_HANDOVER_CALL_OFFSET 0x200

#ifndef __ASSEMBLER__
#include <stdint.h>
#include "layout_check.h"

struct start_params {
	uint32_t magic;       /* START_PARAMS_MAGIC */
	uint16_t version;     /* START_PARAMS_VERSION */
	uint16_t size;        /* START_PARAMS_SIZE */
	uint32_t header_size; /* START_HEADER_SIZE */
	uint32_t kernel_memory; /* the kernel's own memory from its first byte; 0: init_size */
	uint8_t header[START_HEADER_SIZE]; /* the image's bytes from SETUP_HEADER_OFFSET */
} __attribute__((packed));

BOOT_CHECK_OFFSET(start_params, magic, 0);
BOOT_CHECK_OFFSET(start_params, version, 4);
BOOT_CHECK_OFFSET(start_params, size, 6);
BOOT_CHECK_OFFSET(start_params, header_size, 8);
BOOT_CHECK_OFFSET(start_params, kernel_memory, 12);
BOOT_CHECK_OFFSET(start_params, header, START_PARAMS_HEADER);
BOOT_CHECK_SIZE(start_params, START_PARAMS_SIZE);
static_assert(START_HEADER_SIZE == sizeof(setup_header),
	      "the header copy is the whole setup header");
static_assert(START_PARAMS_OFFSET + START_PARAMS_SIZE <= START_HANDOVER_ENTRY,
	      "the block lies before the hand-over entry");
static_assert(START_HANDOVER_ENTRY == START_HANDOVER_CALL_OFFSET,
	      "handover_offset is the program's offset in the kernel");
#endif /* __ASSEMBLER__ */

#endif
