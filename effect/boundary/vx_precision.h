/*
 * Full-precision frames: an extension of the effect interface that only a
 * host which knows it uses. A real host never sends these commands, so every
 * call it makes behaves as without them.
 *
 * Two more sample formats, each marked by a world flag bit that only a host
 * of these frames sets:
 *   - full-range unsigned 16-bit, 0..65535, laid out as Pixel16;
 *   - 32-bit float, laid out as PixelF32 (1.0 the nominal white; any value,
 *     negative, above 1, infinite or NaN, is allowed).
 *
 * A host learns what the module renders with CMD_EXT_FORMATS, extra pointing
 * at a VxExtFormats record whose magic and size it has set and whose formats
 * it has cleared: a module that knows the extension fills in the mask, one
 * that does not returns ERR_NONE and leaves the record as it was (mask 0).
 * It then renders with CMD_EXT_RENDER, the same arguments as CMD_RENDER
 * (parameters, output world) and extra pointing at a VxExtRender record; the
 * input layer and the output carry the same format flag. The module sets
 * `accepted` when it has taken the frame; a record still at 0 afterwards
 * means the module did not know the command or the format.
 */
#ifndef VX_PRECISION_H
#define VX_PRECISION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Far from the numbers a host's own commands use. */
#define CMD_EXT_FORMATS 0x56580001
#define CMD_EXT_RENDER 0x56580002

#define VX_EXT_MAGIC 0x56585046u /* "VXPF" */

/* World flag bits, never set together, never with WORLD_FLAG_DEEP. */
#define WORLD_FLAG_FULL16 0x100
#define WORLD_FLAG_FLOAT 0x200
#define WORLD_FLAG_FORMAT_MASK (WORLD_FLAG_DEEP | WORLD_FLAG_FULL16 | WORLD_FLAG_FLOAT)

/* Bits of VxExtFormats.formats. */
#define VX_EXT_FORMAT_FULL16 0x1u
#define VX_EXT_FORMAT_FLOAT 0x2u

typedef struct VxExtFormats {
    uint32_t magic;   /* VX_EXT_MAGIC */
    uint32_t size;    /* sizeof(VxExtFormats) */
    uint32_t formats; /* written by the module */
} VxExtFormats;

typedef struct VxExtRender {
    uint32_t magic;    /* VX_EXT_MAGIC */
    uint32_t size;     /* sizeof(VxExtRender) */
    uint32_t accepted; /* written by the module: 1 when it rendered the frame */
} VxExtRender;

typedef struct PixelF32 {
    float alpha, red, green, blue;
} PixelF32;

#ifdef __cplusplus
}
#endif

#endif
