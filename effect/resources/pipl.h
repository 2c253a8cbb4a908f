// The plug-in property list: the registration data a host reads from the
// module before it calls anything. Built here at compile time, byte for
// byte; the Linux module carries it in its ELF section ".pipl", the Windows
// module as resource PIPL 16000 (generated from this header, see
// resources/generate/pipl_dump.cpp).
//
// Layout, all numbers little-endian:
//   header:   u16 1, u32 list version 0, u32 property count
//   property: vendor code, key, u32 id 0, u32 data length, data, then zero
//             bytes up to the next multiple of 4 of the length (not counted)
// A four-character code is a 32-bit number with the first character in the
// most significant byte, so its characters are stored in reverse order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "effect/resources/registration.h"

namespace velliq {
namespace pipl {

constexpr uint32_t FourCharCode(const char (&code)[5]) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr uint32_t kVendor = FourCharCode("4RVQ");
constexpr uint32_t kKindEffect = FourCharCode("eFKT");
constexpr uint16_t kHeaderFormat = 1;
constexpr uint32_t kListVersion = 0;
constexpr uint32_t kPropertyCount = 11;

// What the host shows: texts in the string table's key, "=", default form.
constexpr char kNameText[] = "$$$/VX/Effect/Name/Velliq=Velliq";
constexpr char kCategoryText[] = "$$$/VX/Effect/Category/NoiseAndGrain=Noise & Grain";
constexpr char kMatchName[] = "KEVO Velliq";

// Versions of the list layout and of the host's effect interface, each two
// 16-bit numbers: major, then minor.
constexpr uint16_t kPropertyLayoutVersion[2] = {2, 0};
constexpr uint16_t kEffectInterfaceVersion[2] = {13, 0};
constexpr uint16_t kInfoFlags = 0;
constexpr uint32_t kReservedFlags = 0;

// A fixed-capacity byte buffer that constant evaluation can append to.
struct Builder {
    std::array<uint8_t, 1024> bytes{};
    size_t size = 0;
    size_t data_start = 0;  // of the open property; lengths count from here

    constexpr void U8(uint32_t v) { bytes[size++] = static_cast<uint8_t>(v); }
    constexpr void U16(uint32_t v) {
        U8(v & 0xFF);
        U8((v >> 8) & 0xFF);
    }
    constexpr void U32(uint32_t v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    // Zero bytes until the open property's data is a multiple of 4 long.
    // (The header is 10 bytes, so data does not start 4-aligned in the list.)
    constexpr void ZerosTo4() {
        while ((size - data_start) % 4 != 0) U8(0);
    }
    // Opens a property: its head with the length still 0. Close() writes the
    // length and then the padding that the length does not count.
    constexpr void Open(const char (&key)[5]) {
        U32(kVendor);
        U32(FourCharCode(key));
        U32(0);
        U32(0);
        data_start = size;
    }
    constexpr void Close() {
        const size_t length = size - data_start;
        for (int i = 0; i < 4; ++i)
            bytes[data_start - 4 + i] = static_cast<uint8_t>(length >> (8 * i));
        ZerosTo4();
    }
    // One byte n, n characters, zero bytes to a multiple of 4 (counted in
    // the property's length because they are written before Close).
    template <size_t N>
    constexpr void LengthPrefixedText(const char (&text)[N]) {
        static_assert(N - 1 <= 255, "a length-prefixed text holds at most 255 characters");
        U8(N - 1);
        for (size_t i = 0; i + 1 < N; ++i) U8(static_cast<unsigned char>(text[i]));
        ZerosTo4();
    }
    // The characters, one zero byte, zero bytes to a multiple of 4.
    template <size_t N>
    constexpr void TerminatedText(const char (&text)[N]) {
        for (size_t i = 0; i + 1 < N; ++i) U8(static_cast<unsigned char>(text[i]));
        U8(0);
        ZerosTo4();
    }
};

constexpr Builder BuildPropertyList() {
    Builder b;
    b.U16(kHeaderFormat);
    b.U32(kListVersion);
    b.U32(kPropertyCount);

    b.Open("kind");
    b.U32(kKindEffect);
    b.Close();

    b.Open("name");
    b.LengthPrefixedText(kNameText);
    b.Close();

    b.Open("catg");
    b.LengthPrefixedText(kCategoryText);
    b.Close();

    b.Open("8664");  // the entry point for 64-bit x86 code
    b.TerminatedText(kEntryPointName);
    b.Close();

    b.Open("ePVR");
    b.U16(kPropertyLayoutVersion[0]);
    b.U16(kPropertyLayoutVersion[1]);
    b.Close();

    b.Open("eSVR");
    b.U16(kEffectInterfaceVersion[0]);
    b.U16(kEffectInterfaceVersion[1]);
    b.Close();

    b.Open("eVER");
    b.U32(kVersionWord);
    b.Close();

    b.Open("eINF");  // length 2, then two bytes of padding
    b.U16(kInfoFlags);
    b.Close();

    b.Open("eGLO");
    b.U32(kGlobalOutFlags);
    b.Close();

    b.Open("eMNA");
    b.LengthPrefixedText(kMatchName);
    b.Close();

    b.Open("vxFL");
    b.U32(kReservedFlags);
    b.Close();
    return b;
}

constexpr Builder kBuilt = BuildPropertyList();
constexpr size_t kPropertyListSize = kBuilt.size;

template <size_t N>
constexpr std::array<uint8_t, N> FirstBytes(const Builder& b) {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = b.bytes[i];
    return out;
}

}  // namespace pipl

// The property list, exactly as the module carries it.
constexpr std::array<uint8_t, pipl::kPropertyListSize> kPropertyList =
    pipl::FirstBytes<pipl::kPropertyListSize>(pipl::kBuilt);

}  // namespace velliq
