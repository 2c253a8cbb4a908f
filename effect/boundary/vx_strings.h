/*
 * Layout of a module's exported string table, which the host's string
 * service reads. The module exports a data symbol holding the address of a
 * VxStringTable; the table's entries end with a terminator entry.
 */
#ifndef VX_STRINGS_H
#define VX_STRINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One entry: "key=default text". The three words after the text belong to
 * the host's string service. */
typedef struct VxStringEntry {
    const char* text;
    uint64_t service_a;
    uint64_t service_b;
    uint64_t service_c;
} VxStringEntry;

/* The terminator entry: null text, then all bits set, all bits set, 0. */
#define VX_STRING_TERMINATOR_A UINT64_MAX
#define VX_STRING_TERMINATOR_B UINT64_MAX
#define VX_STRING_TERMINATOR_C 0u

typedef struct VxStringTable {
    const char* name;       /* "FX" */
    uint64_t count;         /* entries, terminator included */
    VxStringEntry* entries; /* entry 0 */
} VxStringTable;

/* The code a module passes to the string service's open operation. */
#define VX_STRING_OPEN_CODE 4207

#ifdef __cplusplus
}
#endif

#endif
