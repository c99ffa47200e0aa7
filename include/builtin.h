/*
 * The built-in command line and ramdisk: what mkboot --cmdline and
 * --initrd store in an image, in a PE/COFF section of its own (".builtin"),
 * so that the firmware loads them with the image and a Secure Boot
 * signature covers them.
 *
 * Where the section lies: in the file and in the PE image at
 * setup_size + BUILTIN_OFFSET(init_size) (file offsets and addresses
 * coincide), that is behind the kernel's whole memory. A BIOS loader
 * loads every byte behind the setup sectors at 0x100000, so there the
 * record lies at 0x100000 + BUILTIN_OFFSET(init_size): outside the
 * kernel's memory already, and nothing needs to move. The file holds zeros
 * from the kernel's stored bytes to the section (the kernel's bss).
 *
 * The section: the record below, then the command line with its NUL at
 * cmdline_offset, then the table of files at files_offset, then the
 * ramdisk at ramdisk_offset (a multiple of 4 KiB): the files joined as
 * the UEFI start program joins initrd= files, each starting at a multiple
 * of BUILTIN_FILE_ALIGN from the ramdisk's start, zeros between them.
 *
 * Shared with the setup stage, the UEFI start program and mkboot: include
 * it from C or C++; little-endian, packed.
 */
#ifndef BOOT_BUILTIN_H
#define BOOT_BUILTIN_H

#define BUILTIN_SECTION_NAME ".builtin"
#define BUILTIN_MAGIC        0x49424D52u /* "RMBI" */
#define BUILTIN_VERSION      1
#define BUILTIN_PAGE         0x1000u     /* the record's and the ramdisk's alignment */
#define BUILTIN_FILE_ALIGN   4u          /* where each joined file starts */
#define BUILTIN_NAME_SIZE    52u         /* a file's name in the table, NUL-padded */

/* Where the record lies from the kernel's first byte: behind init_size. */
#define BUILTIN_OFFSET(init_size) \
	(((uint64_t)(init_size) + BUILTIN_PAGE - 1) & ~(uint64_t)(BUILTIN_PAGE - 1))

#ifndef __ASSEMBLER__
#include <stdint.h>
#include "layout_check.h"

struct builtin_record {
	uint32_t magic;          /* BUILTIN_MAGIC */
	uint16_t version;        /* BUILTIN_VERSION */
	uint16_t record_size;    /* sizeof(struct builtin_record) */
	uint32_t section_size;   /* the bytes of the section, the ramdisk's end */
	uint32_t cmdline_offset; /* from the record: the line and its NUL; 0: none */
	uint32_t cmdline_length; /* without the NUL */
	uint32_t files_offset;   /* from the record: file_count entries */
	uint32_t file_count;
	uint32_t ramdisk_offset; /* from the record, a multiple of BUILTIN_PAGE; 0: none */
	uint32_t ramdisk_size;   /* the joined files' bytes */
	uint32_t reserved;       /* 0 */
} __attribute__((packed));

struct builtin_file {
	uint32_t offset;         /* from the ramdisk's start */
	uint32_t size;
	uint32_t crc32;          /* of its bytes (the gzip and zip CRC-32) */
	char name[BUILTIN_NAME_SIZE]; /* the name it was given, its last component */
} __attribute__((packed));

BOOT_CHECK_OFFSET(builtin_record, magic, 0);
BOOT_CHECK_OFFSET(builtin_record, section_size, 8);
BOOT_CHECK_OFFSET(builtin_record, cmdline_offset, 12);
BOOT_CHECK_OFFSET(builtin_record, files_offset, 20);
BOOT_CHECK_OFFSET(builtin_record, ramdisk_offset, 28);
BOOT_CHECK_OFFSET(builtin_record, ramdisk_size, 32);
BOOT_CHECK_SIZE(builtin_record, 40);
BOOT_CHECK_OFFSET(builtin_file, crc32, 8);
BOOT_CHECK_SIZE(builtin_file, 64);

#ifdef __cplusplus
/* A record as read from memory: one mkboot wrote, its parts inside the section. */
inline bool builtin_record_ok(const builtin_record &r)
{
	return r.magic == BUILTIN_MAGIC && r.version == BUILTIN_VERSION &&
	       r.record_size == sizeof(builtin_record) && r.section_size >= sizeof(builtin_record) &&
	       (!r.cmdline_offset ||
		(uint64_t)r.cmdline_offset + r.cmdline_length + 1 <= r.section_size) &&
	       (!r.ramdisk_offset ||
		((r.ramdisk_offset % BUILTIN_PAGE) == 0 &&
		 (uint64_t)r.ramdisk_offset + r.ramdisk_size <= r.section_size));
}
#endif
#endif /* __ASSEMBLER__ */

#endif
