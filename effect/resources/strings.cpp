// The localized string table that the host's string service reads through the
// exported word FX_G_zref. The effect itself never reads the table: it opens
// the service on it and fetches texts by index.
#include "effect/resources/strings.h"

#include "effect/boundary/vx_strings.h"
#include "effect/shell/export.h"

namespace {

const char kAbout[] =
    "$$$/VX/Velliq/LStr/0000=Velliq, v%d.%d#{cr}#{cr}"
    "Copyright 2025-2026 The Velliq developers. MIT License."
    "#{cr}#{cr}Replace a pixel with the median values within a given radius depending on the "
    "threshold.";
const char kName[] = "$$$/VX/Velliq/LStr/0001=Velliq";
const char kCopyright[] =
    "$$$/VX/Velliq/LStr/0002=#{lf}Copyright 2025-2026 The Velliq developers.#{lf}Velliq Plug-in";
const char kRadius[] = "$$$/VX/Velliq/LStr/0003=Radius";
const char kThreshold[] = "$$$/VX/Velliq/LStr/0004=Threshold";
const char kAlphaSide[] = "$$$/VX/Velliq/LStr/0005=Operate on Alpha channel";

// Writable: the three words after each text belong to the string service.
VxStringEntry g_entries[7] = {
    {kAbout, 0, 0, 0},
    {kName, 0, 0, 0},
    {kCopyright, 0, 0, 0},
    {kRadius, 0, 0, 0},
    {kThreshold, 0, 0, 0},
    {kAlphaSide, 0, 0, 0},
    {nullptr, VX_STRING_TERMINATOR_A, VX_STRING_TERMINATOR_B, VX_STRING_TERMINATOR_C},
};

// The record, followed by eight zero bytes.
struct PaddedTable {
    VxStringTable table;
    uint64_t zero;
};
PaddedTable g_table = {{"FX", 7, g_entries}, 0};

static_assert(sizeof(VxStringEntry) == 32, "entries are 32 bytes");
static_assert(sizeof(VxStringTable) == 24, "the record is three 8-byte words");
static_assert(sizeof(PaddedTable) == 32, "the record is followed by 8 zero bytes");

}  // namespace

extern "C" {
VX_EXPORT VxStringTable* FX_G_zref = &g_table.table;
}
