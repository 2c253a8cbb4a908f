/*
 * The records, command numbers, result codes, flag bits and callback tables
 * through which a compositing host and an effect module meet.
 *
 * Plain C so that any host (ours in vxhost/, or a real one) can include it.
 * All numbers have fixed widths; all pointers are native (8 bytes on the
 * platforms we build for). Layouts are ours; the module and the host must
 * agree on them, nothing else reads them.
 */
#ifndef VX_EFFECT_H
#define VX_EFFECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Commands ---------------------------------------------------------- */
enum {
    CMD_ABOUT = 0,
    CMD_GLOBAL_SETUP = 1,
    CMD_GLOBAL_SETDOWN = 3,
    CMD_PARAMS_SETUP = 4,
    CMD_RENDER = 11
};

/* ---- Result codes (signed 32-bit) -------------------------------------- */
typedef int32_t VxErr;
enum { ERR_NONE = 0, ERR_OUT_OF_MEMORY = 4, ERR_BAD_CALLBACK_PARAM = 516 };

/* ---- Flag bits --------------------------------------------------------- */
#define OUT_FLAG_DISPLAY_ERROR_MESSAGE 0x100u
#define OUT_FLAG_DEEP_COLOR_AWARE 0x2000000u
#define WORLD_FLAG_DEEP 0x1

/* Size of every text buffer that the effect hands to the host's text
 * callbacks: the message buffer and a parameter's name. The host's format
 * and copy callbacks never write more than this, terminator included. */
#define VX_TEXT_SIZE 256

/* ---- Pixels ------------------------------------------------------------ */
typedef struct Pixel8 {
    uint8_t alpha, red, green, blue;
} Pixel8;

/* 16-bit channels hold 0..32768. */
typedef struct Pixel16 {
    uint16_t alpha, red, green, blue;
} Pixel16;

/* ---- Handles ----------------------------------------------------------- */
/* A host-owned block of memory. The first word a handle points at is the
 * address of its memory, which stays put until the handle is disposed. */
typedef void** VxHandle;

/* ---- Worlds ------------------------------------------------------------ */
typedef struct EffectWorld {
    int32_t flags;     /* WORLD_FLAG_DEEP for 16-bit pixels */
    int32_t row_bytes; /* may be negative: a bottom-up world */
    int32_t width;
    int32_t height;
    void* data; /* address of row 0 */
} EffectWorld;

typedef struct VxRect {
    int32_t left, top, right, bottom;
} VxRect;

/* Downsample factor: numerator over denominator. */
typedef struct VxRatio {
    int32_t num;
    uint32_t den;
} VxRatio;

/* ---- Parameters -------------------------------------------------------- */
enum {
    PARAM_KIND_LAYER = 0,
    PARAM_KIND_SLIDER = 1,       /* signed 32-bit integer slider */
    PARAM_KIND_FIXED_SLIDER = 2, /* signed 16.16 slider */
    PARAM_KIND_CHECKBOX = 4
};

typedef struct VxSliderDef {
    int32_t value;
    int32_t valid_min, valid_max;
    int32_t slider_min, slider_max;
    int32_t default_value;
} VxSliderDef;

typedef struct VxFixedSliderDef {
    int32_t value; /* 16.16 */
    int32_t valid_min, valid_max;
    int32_t slider_min, slider_max;
    int32_t default_value;
    int16_t precision;
    int16_t display_flags;
} VxFixedSliderDef;

typedef struct VxCheckboxDef {
    int32_t value;
    uint8_t default_value;
    const char* side_text; /* address, not copied */
} VxCheckboxDef;

typedef union VxParamValue {
    EffectWorld layer;
    VxSliderDef slider;
    VxFixedSliderDef fixed;
    VxCheckboxDef checkbox;
} VxParamValue;

typedef struct ParamDef {
    int32_t kind;
    char name[VX_TEXT_SIZE];
    int32_t identifier;
    int32_t ui_flags;
    int16_t ui_width;
    int16_t ui_height;
    int32_t flags;
    char value_text[VX_TEXT_SIZE];
    char value_desc[VX_TEXT_SIZE];
    VxParamValue u;
} ParamDef;

/* ---- Callbacks --------------------------------------------------------- */
typedef struct VxCallbacks {
    /* Appends (index -1) a parameter definition. 0 on success. */
    VxErr (*add_param)(void* effect_ref, int32_t index, const ParamDef* def);
    /* Reports that row `current` of `total` is done; non-zero means stop. */
    VxErr (*progress)(void* effect_ref, int32_t current, int32_t total);
    /* New handle of `size` bytes, or null. */
    VxHandle (*new_handle)(uint64_t size);
    /* Returns the handle's memory; it stays put until disposed. */
    void* (*lock_handle)(VxHandle handle);
    void (*dispose_handle)(VxHandle handle);
    /* Copies a whole world when both rectangles are null. */
    VxErr (*copy_world)(void* effect_ref, const EffectWorld* src, EffectWorld* dst,
                        const VxRect* src_rect, const VxRect* dst_rect);
    /* printf-style into a VX_TEXT_SIZE buffer; integer arguments only. */
    VxErr (*format_text)(char* buffer, const char* format, ...);
    /* Plain copy into a VX_TEXT_SIZE buffer. */
    void (*copy_text)(char* buffer, const char* text);
    /* The string service. */
    VxErr (*string_open)(uint64_t* token, int32_t code);
    const char* (*string_fetch)(uint64_t token, int32_t index, int32_t a, int32_t b);
    void (*string_close)(uint64_t* token);
} VxCallbacks;

/* Named, versioned function tables. */
typedef struct VxBasicSuite {
    VxErr (*acquire_suite)(const char* name, int32_t version, const void** suite);
    VxErr (*release_suite)(const char* name, int32_t version);
} VxBasicSuite;

#define VX_CPU_DATA_SUITE_NAME "VX CPU Data Suite"
#define VX_CPU_DATA_SUITE_VERSION 1

/* Version 1 of the CPU-data suite. The third operation answers whether the
 * vectorised kernels may run: a non-zero byte with a zero result permits. */
typedef struct VxCpuDataSuite1 {
    VxErr (*logical_cores)(int32_t* count);
    VxErr (*cache_line_bytes)(int32_t* bytes);
    VxErr (*vector_units)(uint8_t* permitted);
} VxCpuDataSuite1;

/* ---- Command records --------------------------------------------------- */
typedef struct InData {
    const VxCallbacks* callbacks;
    void* effect_ref; /* opaque to the effect */
    VxRatio downsample_x;
    VxRatio downsample_y;
    VxHandle global_data;
    const VxBasicSuite* basic_suite; /* may be null */
} InData;

typedef struct OutData {
    uint32_t version;
    VxHandle global_data;
    int32_t num_params;
    uint32_t out_flags; /* bits are only ever added */
    char message[VX_TEXT_SIZE];
} OutData;

/* The entry point every module exports under the name "EffectMain". */
typedef VxErr (*VxEffectMain)(int32_t command, InData* in, OutData* out, ParamDef* params[],
                              EffectWorld* output, void* extra);

#define VX_ENTRY_POINT_NAME "EffectMain"
#define VX_STRING_TABLE_SYMBOL "FX_G_zref"

#ifdef __cplusplus
}
#endif

#endif
