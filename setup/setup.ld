/*
 * The setup image's layout, offsets in the setup segment. The link fails
 * when an invariant of the image breaks, rather than producing a wrong one.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

BOOT_SECTOR_SIZE = 512;
INIT_SECTORS = 3;          /* what a loader surely loaded: boot sector and two more */
SETUP_STACK_SIZE = 0x400;  /* STACK_SIZE in boot.h */
SETUP_MAX_SIZE = 0x8000;   /* 64 sectors: what loaders and setup_move_size allow */
PE_HEADERS_SIZE = 0x1000;  /* SizeOfHeaders in the PE/COFF header: .setup starts there */
PE_SECTION_ALIGN = 0x1000; /* SectionAlignment */

SECTIONS
{
	. = 0;
	.bstext : { KEEP(*(.bstext)) }

	. = 0x1ef;
	.header : { KEEP(*(.header)) }
	.entrytext : { KEEP(*(.entrytext)) }
	.inittext : { *(.inittext) }
	.initdata : { *(.initdata) }
	__end_init = .;

	.text : { *(.text .text.*) }
	.text32 : { *(.text32) }

	. = ALIGN(PE_SECTION_ALIGN);
	pecompat_fstart = .;
	.pecompat : { KEEP(*(.pecompat)) }

	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	/* Code that need not lie before .pecompat: the page before it is full,
	   and this one has room behind the data. */
	.latetext : {
		*(.latetext)
		/* The records' builders (bootinfo/), run once near the end too. */
		*(.text._ZN8bootinfo*)
	}
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }

	.signature : { KEEP(*(.signature)) }
	__setup_stored_end = .;

	/* Not stored and not cleared: the buffers of NOINIT_DATA (boot.h). */
	. = ALIGN(16);
	.noinit (NOLOAD) : { *(.noinit) }

	. = ALIGN(16);
	.bss : {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
	}
	. = ALIGN(16);
	_end = .;

	/DISCARD/ : {
		*(.note*) *(.comment) *(.eh_frame*) *(.fini_array*) *(.dtors*)
	}

	/* The image: the stored part rounded up to the PE section alignment. */
	setup_size = ALIGN(__setup_stored_end, PE_SECTION_ALIGN);
	setup_sects = setup_size / BOOT_SECTOR_SIZE - 1;
	pecompat_fsize = setup_size - pecompat_fstart;
}

ASSERT(sentinel == 0x1ef, "the sentinel must lie at 0x1ef")
ASSERT(hdr == 0x1f1, "the setup header must start at 0x1f1")
ASSERT(_start == 0x200, "the entry jump must lie at 0x200")
ASSERT(hdr_end == 0x26c, "the setup header must end at 0x26c")
ASSERT(start_of_setup == 0x26c, "start_of_setup must follow the header at 0x26c")
ASSERT(SIZEOF(.bstext) == 0x1ef, "the PE/COFF area must fill 0x000 to 0x1ee")
ASSERT(__end_init <= INIT_SECTORS * BOOT_SECTOR_SIZE,
       "the bad-signature path must lie in the first three sectors")
ASSERT(pecompat_fstart % 4096 == 0, ".pecompat must start on a 4096-byte boundary")
ASSERT(setup_sig + 4 == __setup_stored_end, "the signature must be the last stored bytes")
ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported")
ASSERT(setup_size <= SETUP_MAX_SIZE, "the setup image exceeds 64 sectors")
ASSERT(_end + SETUP_STACK_SIZE <= 0x10000, "data and stack exceed the setup segment")
ASSERT(_end >= setup_sig + 4, "the zero-initialised data must follow the signature")
ASSERT(ADDR(.noinit) >= __setup_stored_end, "the data not cleared must not be stored")

/* The PE/COFF header: where its parts lie, and the sections it describes. */
ASSERT(old_cmdline == 0x20, "the old command-line record must lie at 0x20")
ASSERT(pe_header == 0x40, "the PE signature must lie at 0x40")
ASSERT(coff_header == 0x44, "the COFF header must follow the PE signature")
ASSERT(optional_header == 0x58, "the optional header must follow the COFF header")
ASSERT(extra_header_fields == 0x70, "the PE32+ fields must follow the standard fields")
ASSERT(section_table == 0xf8, "the section table must follow the optional header")
ASSERT(section_table_end == 0x198, "the section table (four entries) must end at 0x198")
ASSERT(pecompat_fstart > PE_HEADERS_SIZE, ".setup (SizeOfHeaders to .compat) must not be empty")
ASSERT(pecompat_list == pecompat_fstart, "the compatibility list must start .compat")
ASSERT(setup_size % PE_SECTION_ALIGN == 0, "the kernel's .text must start on a section boundary")
ASSERT(pecompat_fsize > 0, ".compat must not be empty")
