/* Enhanced disk drive descriptions; room in the zero page that the setup stage leaves zero. */
#ifndef BOOT_EDD_H
#define BOOT_EDD_H

#include <stdint.h>
#include "layout_check.h"

/* Bounds the full records: six of 82 bytes take 492 bytes of the zero page. A different count
   would resize the array and move whatever follows it. */
#define EDDMAXNR 6 /* entries of boot_params.eddbuf */
/* A separate and larger bound than EDDMAXNR, so an index valid for the signatures can be past the
   end of the records. */
#define EDD_MBR_SIG_MAX 16 /* entries of boot_params.edd_mbr_sig_buffer */

/* Parameters of one drive in the layout of the firmware's extended disk call (interrupt 0x13, AH
   0x48). Packing keeps the fields gapless: number_of_sectors ends at 0x18 and the two bytes after
   it put dpte_ptr at 0x1A, off its natural alignment. Access it through the struct, not through a
   plain uint32_t pointer. */
struct edd_device_params {
	uint16_t length;
	uint16_t info_flags;
	uint32_t num_default_cylinders;
	uint32_t num_default_heads;
	uint32_t sectors_per_track;
	uint64_t number_of_sectors;
	uint16_t bytes_per_sector;
	/* A real-mode far pointer, offset in the low half and segment in the high half, not a linear
	   address. */
	uint32_t dpte_ptr;
	uint16_t key;
	uint8_t device_path_info_length;
	uint8_t reserved2;
	uint16_t reserved3;
	/* Fixed-width text padded with spaces, as is interface_type; neither has room for a
	   terminator, so compare by length. This one tells which arm of interface_path applies,
	   interface_type which arm of device_path. */
	uint8_t host_bus_type[4];
	uint8_t interface_type[8];
	union {
		struct {
			uint16_t base_address;
			uint16_t reserved1;
			uint32_t reserved2;
		} __attribute__((packed)) isa;
		struct {
			uint8_t bus;
			uint8_t slot;
			uint8_t function;
			uint8_t channel;
			uint32_t reserved;
		} __attribute__((packed)) pci;
		struct {
			uint64_t reserved;
		} __attribute__((packed)) ibnd;
		struct {
			uint64_t reserved;
		} __attribute__((packed)) xprs;
		struct {
			uint64_t reserved;
		} __attribute__((packed)) htpt;
		struct {
			uint64_t reserved;
		} __attribute__((packed)) unknown;
	} interface_path;
	/* Each arm fills 16 bytes, so the bytes after the union stay put whichever applies. */
	union {
		struct {
			uint8_t device;
			uint8_t reserved1;
			uint16_t reserved2;
			uint32_t reserved3;
			uint64_t reserved4;
		} __attribute__((packed)) ata;
		struct {
			uint8_t device;
			uint8_t lun;
			uint8_t reserved1;
			uint8_t reserved2;
			uint32_t reserved3;
			uint64_t reserved4;
		} __attribute__((packed)) atapi;
		/* Packing matters here: 2 + 8 + 2 + 4 gives 16 bytes with lun at offset 2, while natural
		   8-byte alignment would stretch the arm, and the union with it, to 24. */
		struct {
			uint16_t id;
			uint64_t lun;
			uint16_t reserved1;
			uint32_t reserved2;
		} __attribute__((packed)) scsi;
		struct {
			uint64_t serial_number;
			uint64_t reserved;
		} __attribute__((packed)) usb;
		struct {
			uint64_t eui;
			uint64_t reserved;
		} __attribute__((packed)) i1394;
		struct {
			uint64_t wwid;
			uint64_t lun;
		} __attribute__((packed)) fibre;
		struct {
			uint64_t identity_tag;
			uint64_t reserved;
		} __attribute__((packed)) i2o;
		struct {
			uint32_t array_number;
			uint32_t reserved1;
			uint64_t reserved2;
		} __attribute__((packed)) raid;
		struct {
			uint8_t device;
			uint8_t reserved1;
			uint16_t reserved2;
			uint32_t reserved3;
			uint64_t reserved4;
		} __attribute__((packed)) sata;
		struct {
			uint64_t reserved1;
			uint64_t reserved2;
		} __attribute__((packed)) unknown;
	} device_path;
	uint8_t reserved4;
	/* Makes the bytes from key (0x1E) through this one (0x49), 44 in all, sum to zero modulo 256. */
	uint8_t checksum;
} __attribute__((packed));

BOOT_CHECK_OFFSET(struct edd_device_params, length, 0x00);
BOOT_CHECK_OFFSET(struct edd_device_params, info_flags, 0x02);
BOOT_CHECK_OFFSET(struct edd_device_params, num_default_cylinders, 0x04);
BOOT_CHECK_OFFSET(struct edd_device_params, num_default_heads, 0x08);
BOOT_CHECK_OFFSET(struct edd_device_params, sectors_per_track, 0x0C);
BOOT_CHECK_OFFSET(struct edd_device_params, number_of_sectors, 0x10);
BOOT_CHECK_OFFSET(struct edd_device_params, bytes_per_sector, 0x18);
BOOT_CHECK_OFFSET(struct edd_device_params, dpte_ptr, 0x1A);
BOOT_CHECK_OFFSET(struct edd_device_params, key, 0x1E);
BOOT_CHECK_OFFSET(struct edd_device_params, device_path_info_length, 0x20);
BOOT_CHECK_OFFSET(struct edd_device_params, reserved2, 0x21);
BOOT_CHECK_OFFSET(struct edd_device_params, reserved3, 0x22);
BOOT_CHECK_OFFSET(struct edd_device_params, host_bus_type, 0x24);
BOOT_CHECK_OFFSET(struct edd_device_params, interface_type, 0x28);
BOOT_CHECK_OFFSET(struct edd_device_params, interface_path, 0x30);
BOOT_CHECK_OFFSET(struct edd_device_params, device_path, 0x38);
BOOT_CHECK_OFFSET(struct edd_device_params, reserved4, 0x48);
BOOT_CHECK_OFFSET(struct edd_device_params, checksum, 0x49);
/* The last byte lies at 0x49, so the size is 0x4A, with no tail padding. */
BOOT_CHECK_SIZE(struct edd_device_params, 74);

/* One drive's entry: eight bytes of summary, then the parameters. */
struct edd_info {
	uint8_t device;
	uint8_t version;
	uint16_t interface_support;
	uint16_t legacy_max_cylinder;
	uint8_t legacy_max_head;
	uint8_t legacy_sectors_per_track;
	struct edd_device_params params;
} __attribute__((packed));

BOOT_CHECK_OFFSET(struct edd_info, device, 0x0);
BOOT_CHECK_OFFSET(struct edd_info, version, 0x1);
BOOT_CHECK_OFFSET(struct edd_info, interface_support, 0x2);
BOOT_CHECK_OFFSET(struct edd_info, legacy_max_cylinder, 0x4);
BOOT_CHECK_OFFSET(struct edd_info, legacy_max_head, 0x6);
BOOT_CHECK_OFFSET(struct edd_info, legacy_sectors_per_track, 0x7);
BOOT_CHECK_OFFSET(struct edd_info, params, 0x8);
/* 8 + 74; also the array stride, so entry 1 starts at byte 82, and its params at 90. */
BOOT_CHECK_SIZE(struct edd_info, 82);

#endif
