/* Compile-time layout checks usable from both C and C++. */
#ifndef BOOT_LAYOUT_CHECK_H
#define BOOT_LAYOUT_CHECK_H

#include <stddef.h> /* offsetof */

#ifdef __cplusplus
#define BOOT_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define BOOT_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Pin one field of a packed record to the offset the format gives it. */
#define BOOT_CHECK_OFFSET(type, field, off) \
	BOOT_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " must lie at " #off)
#define BOOT_CHECK_SIZE(type, size) \
	BOOT_STATIC_ASSERT(sizeof(type) == (size), "sizeof(" #type ") must be " #size)

#endif
