/*
 * The setup header (at offset 0x1F1 of the boot image) and the zero page
 * (boot_params, 4096 bytes) handed to the kernel's 32-bit entry in ESI.
 *
 * Shared with boot loaders and kernels: include it from C or C++. All records
 * are packed and little-endian; every offset below is part of the format and
 * is checked at compile time.
 */
#ifndef BOOT_BOOTPARAM_H
#define BOOT_BOOTPARAM_H

/* Constants of the setup header. */
#define SETUP_HEADER_OFFSET 0x1F1        /* hdr in the image and in boot_params */
#define SETUP_HDR_MAGIC     0x53726448u  /* "HdrS" */
#define SETUP_BOOT_FLAG     0xAA55       /* hdr.boot_flag */
#define SETUP_SIGNATURE     0x5A5AAA55u  /* last stored bytes of the setup image */
#define BOOT_IMAGE_MAGIC    0x818223CDu  /* at offset 0x38 of the image */
#define BOOT_PROTOCOL_VERSION 0x020F
#define SETUP_ENTRY_OFFSET  0x200        /* where the loader jumps in */
#define SETUP_MAX_SECTS     64           /* setup part at most 0x8200 bytes */
#define KERNEL_LOAD_ADDR    0x100000u    /* the protected-mode part; code32_start default */
#define SYSSEG              0x1000

/* hdr.loadflags */
#define LOADED_HIGH    (1 << 0) /* protected-mode part loaded at 0x100000 */
#define KASLR_FLAG     (1 << 1)
#define QUIET_FLAG     (1 << 5)
#define KEEP_SEGMENTS  (1 << 6)
#define CAN_USE_HEAP   (1 << 7) /* the loader filled in heap_end_ptr */

/* hdr.xloadflags */
#define XLF_KERNEL_64                 (1 << 0)
#define XLF_CAN_BE_LOADED_ABOVE_4G    (1 << 1)
#define XLF_EFI_HANDOVER_32           (1 << 2)
#define XLF_EFI_HANDOVER_64           (1 << 3)
#define XLF_EFI_KEXEC                 (1 << 4)
#define XLF_5LEVEL                    (1 << 5)
#define XLF_5LEVEL_ENABLED            (1 << 6)

/* The oldest command-line protocol: a record at offset 0x20 of the setup segment. */
#define OLD_CL_MAGIC_OFFSET 0x20
#define OLD_CL_OFFSET_OFFSET 0x22
#define OLD_CL_MAGIC 0xA33F
#define OLD_CL_BASE_ADDR 0x90000u

/* hdr.vid_mode requests (mode numbers: see the video code). */
#define MODE_REQ_STANDARD 0xFFFF
#define MODE_REQ_DENSE    0xFFFE
#define MODE_REQ_MENU     0xFFFD

#define E820_MAX_ENTRIES_ZEROPAGE 128

/* The records; the constants above are also usable from assembly. */
#ifndef __ASSEMBLER__

#include <stdint.h>
#include "layout_check.h"
#include "screen_info.h"
#include "apm_bios.h"
#include "ist.h"
#include "edid.h"
#include "edd.h"
#include "setup_data.h"

struct setup_header {
	uint8_t setup_sects;            /* 0x1f1 */
	uint16_t root_flags;            /* 0x1f2 */
	uint32_t syssize;               /* 0x1f4 protected-mode part in 16-byte units */
	uint16_t ram_size;              /* 0x1f8 */
	uint16_t vid_mode;              /* 0x1fa */
	uint16_t root_dev;              /* 0x1fc */
	uint16_t boot_flag;             /* 0x1fe */
	uint16_t jump;                  /* 0x200 entry: a short jump to start_of_setup */
	uint32_t header;                /* 0x202 "HdrS" */
	uint16_t version;               /* 0x206 */
	uint32_t realmode_swtch;        /* 0x208 loader hook, real-mode far pointer */
	uint16_t start_sys_seg;         /* 0x20c */
	uint16_t kernel_version;        /* 0x20e offset of the version text - 0x200 */
	uint8_t type_of_loader;         /* 0x210 */
	uint8_t loadflags;              /* 0x211 */
	uint16_t setup_move_size;       /* 0x212 */
	uint32_t code32_start;          /* 0x214 */
	uint32_t ramdisk_image;         /* 0x218 */
	uint32_t ramdisk_size;          /* 0x21c */
	uint32_t bootsect_kludge;       /* 0x220 */
	uint16_t heap_end_ptr;          /* 0x224 end of the setup heap - 0x200 */
	uint8_t ext_loader_ver;         /* 0x226 */
	uint8_t ext_loader_type;        /* 0x227 */
	uint32_t cmd_line_ptr;          /* 0x228 */
	uint32_t initrd_addr_max;       /* 0x22c */
	uint32_t kernel_alignment;      /* 0x230 */
	uint8_t relocatable_kernel;     /* 0x234 */
	uint8_t min_alignment;          /* 0x235 */
	uint16_t xloadflags;            /* 0x236 */
	uint32_t cmdline_size;          /* 0x238 */
	uint32_t hardware_subarch;      /* 0x23c */
	uint64_t hardware_subarch_data; /* 0x240 */
	uint32_t payload_offset;        /* 0x248 */
	uint32_t payload_length;        /* 0x24c */
	uint64_t setup_data;            /* 0x250 */
	uint64_t pref_address;          /* 0x258 */
	uint32_t init_size;             /* 0x260 */
	uint32_t handover_offset;       /* 0x264 */
	uint32_t kernel_info_offset;    /* 0x268 */
} __attribute__((packed));

/* Offsets in the image (and the zero page) are 0x1F1 plus these. */
#define HDR_CHECK(field, off) BOOT_CHECK_OFFSET(struct setup_header, field, (off) - 0x1F1)
HDR_CHECK(setup_sects, 0x1F1);
HDR_CHECK(root_flags, 0x1F2);
HDR_CHECK(syssize, 0x1F4);
HDR_CHECK(ram_size, 0x1F8);
HDR_CHECK(vid_mode, 0x1FA);
HDR_CHECK(root_dev, 0x1FC);
HDR_CHECK(boot_flag, 0x1FE);
HDR_CHECK(jump, 0x200);
HDR_CHECK(header, 0x202);
HDR_CHECK(version, 0x206);
HDR_CHECK(realmode_swtch, 0x208);
HDR_CHECK(start_sys_seg, 0x20C);
HDR_CHECK(kernel_version, 0x20E);
HDR_CHECK(type_of_loader, 0x210);
HDR_CHECK(loadflags, 0x211);
HDR_CHECK(setup_move_size, 0x212);
HDR_CHECK(code32_start, 0x214);
HDR_CHECK(ramdisk_image, 0x218);
HDR_CHECK(ramdisk_size, 0x21C);
HDR_CHECK(bootsect_kludge, 0x220);
HDR_CHECK(heap_end_ptr, 0x224);
HDR_CHECK(ext_loader_ver, 0x226);
HDR_CHECK(ext_loader_type, 0x227);
HDR_CHECK(cmd_line_ptr, 0x228);
HDR_CHECK(initrd_addr_max, 0x22C);
HDR_CHECK(kernel_alignment, 0x230);
HDR_CHECK(relocatable_kernel, 0x234);
HDR_CHECK(min_alignment, 0x235);
HDR_CHECK(xloadflags, 0x236);
HDR_CHECK(cmdline_size, 0x238);
HDR_CHECK(hardware_subarch, 0x23C);
HDR_CHECK(hardware_subarch_data, 0x240);
HDR_CHECK(payload_offset, 0x248);
HDR_CHECK(payload_length, 0x24C);
HDR_CHECK(setup_data, 0x250);
HDR_CHECK(pref_address, 0x258);
HDR_CHECK(init_size, 0x260);
HDR_CHECK(handover_offset, 0x264);
HDR_CHECK(kernel_info_offset, 0x268);
#undef HDR_CHECK
BOOT_CHECK_SIZE(struct setup_header, 123);

struct sys_desc_table {
	uint16_t length;
	uint8_t table[14];
} __attribute__((packed));
BOOT_CHECK_OFFSET(struct sys_desc_table, table, 0x2);
BOOT_CHECK_SIZE(struct sys_desc_table, 16);

struct olpc_ofw_header {
	uint32_t ofw_magic;
	uint32_t ofw_version;
	uint32_t cif_handler;
	uint32_t irq_desc_table;
} __attribute__((packed));
BOOT_CHECK_OFFSET(struct olpc_ofw_header, ofw_version, 0x4);
BOOT_CHECK_OFFSET(struct olpc_ofw_header, cif_handler, 0x8);
BOOT_CHECK_OFFSET(struct olpc_ofw_header, irq_desc_table, 0xC);
BOOT_CHECK_SIZE(struct olpc_ofw_header, 16);

struct efi_info {
	uint32_t efi_loader_signature;
	uint32_t efi_systab;
	uint32_t efi_memdesc_size;
	uint32_t efi_memdesc_version;
	uint32_t efi_memmap;
	uint32_t efi_memmap_size;
	uint32_t efi_systab_hi;
	uint32_t efi_memmap_hi;
} __attribute__((packed));
BOOT_CHECK_OFFSET(struct efi_info, efi_systab, 0x04);
BOOT_CHECK_OFFSET(struct efi_info, efi_memdesc_size, 0x08);
BOOT_CHECK_OFFSET(struct efi_info, efi_memdesc_version, 0x0C);
BOOT_CHECK_OFFSET(struct efi_info, efi_memmap, 0x10);
BOOT_CHECK_OFFSET(struct efi_info, efi_memmap_size, 0x14);
BOOT_CHECK_OFFSET(struct efi_info, efi_systab_hi, 0x18);
BOOT_CHECK_OFFSET(struct efi_info, efi_memmap_hi, 0x1C);
BOOT_CHECK_SIZE(struct efi_info, 32);

/* The zero page. */
struct boot_params {
	struct screen_info screen_info;                 /* 0x000 */
	struct apm_bios_info apm_bios_info;             /* 0x040 */
	uint8_t _pad2[4];                               /* 0x054 */
	uint64_t tboot_addr;                            /* 0x058 */
	struct ist_info ist_info;                       /* 0x060 */
	uint64_t acpi_rsdp_addr;                        /* 0x070 */
	uint8_t _pad3[8];                               /* 0x078 */
	uint8_t hd0_info[16];                           /* 0x080 */
	uint8_t hd1_info[16];                           /* 0x090 */
	struct sys_desc_table sys_desc_table;           /* 0x0a0 */
	struct olpc_ofw_header olpc_ofw_header;         /* 0x0b0 */
	uint32_t ext_ramdisk_image;                     /* 0x0c0 */
	uint32_t ext_ramdisk_size;                      /* 0x0c4 */
	uint32_t ext_cmd_line_ptr;                      /* 0x0c8 */
	uint8_t _pad4[112];                             /* 0x0cc */
	uint32_t cc_blob_address;                       /* 0x13c */
	struct edid_info edid_info;                     /* 0x140 */
	struct efi_info efi_info;                       /* 0x1c0 */
	uint32_t alt_mem_k;                             /* 0x1e0 */
	uint32_t scratch;                               /* 0x1e4 */
	uint8_t e820_entries;                           /* 0x1e8 */
	uint8_t eddbuf_entries;                         /* 0x1e9 */
	uint8_t edd_mbr_sig_buf_entries;                /* 0x1ea */
	uint8_t kbd_status;                             /* 0x1eb */
	uint8_t secure_boot;                            /* 0x1ec */
	uint8_t _pad5[2];                               /* 0x1ed */
	uint8_t sentinel;                               /* 0x1ef */
	uint8_t _pad6[1];                               /* 0x1f0 */
	struct setup_header hdr;                        /* 0x1f1 */
	uint8_t _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)]; /* 0x26c */
	uint32_t edd_mbr_sig_buffer[EDD_MBR_SIG_MAX];   /* 0x290 */
	struct boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE]; /* 0x2d0 */
	uint8_t _pad8[48];                              /* 0xcd0 */
	struct edd_info eddbuf[EDDMAXNR];               /* 0xd00 */
	uint8_t _pad9[276];                             /* 0xeec */
} __attribute__((packed));

#define BP_CHECK(field, off) BOOT_CHECK_OFFSET(struct boot_params, field, off)
BP_CHECK(screen_info, 0x000);
BP_CHECK(apm_bios_info, 0x040);
BP_CHECK(_pad2, 0x054);
BP_CHECK(tboot_addr, 0x058);
BP_CHECK(ist_info, 0x060);
BP_CHECK(acpi_rsdp_addr, 0x070);
BP_CHECK(_pad3, 0x078);
BP_CHECK(hd0_info, 0x080);
BP_CHECK(hd1_info, 0x090);
BP_CHECK(sys_desc_table, 0x0A0);
BP_CHECK(olpc_ofw_header, 0x0B0);
BP_CHECK(ext_ramdisk_image, 0x0C0);
BP_CHECK(ext_ramdisk_size, 0x0C4);
BP_CHECK(ext_cmd_line_ptr, 0x0C8);
BP_CHECK(_pad4, 0x0CC);
BP_CHECK(cc_blob_address, 0x13C);
BP_CHECK(edid_info, 0x140);
BP_CHECK(efi_info, 0x1C0);
BP_CHECK(alt_mem_k, 0x1E0);
BP_CHECK(scratch, 0x1E4);
BP_CHECK(e820_entries, 0x1E8);
BP_CHECK(eddbuf_entries, 0x1E9);
BP_CHECK(edd_mbr_sig_buf_entries, 0x1EA);
BP_CHECK(kbd_status, 0x1EB);
BP_CHECK(secure_boot, 0x1EC);
BP_CHECK(_pad5, 0x1ED);
BP_CHECK(sentinel, 0x1EF);
BP_CHECK(_pad6, 0x1F0);
BP_CHECK(hdr, 0x1F1);
BP_CHECK(_pad7, 0x26C);
BP_CHECK(edd_mbr_sig_buffer, 0x290);
BP_CHECK(e820_table, 0x2D0);
BP_CHECK(_pad8, 0xCD0);
BP_CHECK(eddbuf, 0xD00);
BP_CHECK(_pad9, 0xEEC);
#undef BP_CHECK
BOOT_CHECK_SIZE(struct boot_params, 4096);

#endif /* __ASSEMBLER__ */

#endif
