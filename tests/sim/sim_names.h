/*
 * Stage routines whose names the host's C library also uses. The stage's
 * sources include no system header, so renaming them here keeps the two
 * apart in the host build; test files include their system headers before
 * setup/boot.h and then call the stage's routines by their usual names.
 */
#ifndef SETUP_SIM_NAMES_H
#define SETUP_SIM_NAMES_H

#define isdigit setup_isdigit
#define isxdigit setup_isxdigit
#define memcmp setup_memcmp
#define bcmp setup_bcmp
#define strcmp setup_strcmp
#define strncmp setup_strncmp
#define strlen setup_strlen
#define strnlen setup_strnlen
#define strstr setup_strstr
#define strchr setup_strchr
#define printf setup_printf
#define sprintf setup_sprintf
#define vsprintf setup_vsprintf

#endif /* SETUP_SIM_NAMES_H */
