#!/usr/bin/env python3
"""Writes the broken input files that bad_files_test feeds to velliq-render,
beside those of tests/data/bad/: each is broken in one way, named after it.
Run from any directory; files land beside this script. Deterministic."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


# ---- PNG -------------------------------------------------------------------
SIG = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def ihdr(w, h, depth=8, color=6):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, color, 0, 0, 0))


rows16 = b"".join(b"\x00" + bytes((x * 37 + y * 11) & 255 for x in range(8 * 6)) for y in range(6))
good16 = SIG + ihdr(6, 6, 16) + chunk(b"IDAT", zlib.compress(rows16)) + chunk(b"IEND", b"")
# A 16-bit frame cut inside its image data.
put("truncated_16bit.png", good16[: len(good16) - 30])
# Header and end, no image data at all.
put("no_idat.png", SIG + ihdr(4, 4) + chunk(b"IEND", b""))
# 100000 x 100000 16-bit RGBA (80 GB of pixels) over a few bytes of data.
put("huge_16bit.png", SIG + ihdr(100000, 100000, 16) + chunk(b"IDAT", zlib.compress(b"\x00" * 64))
    + chunk(b"IEND", b""))
# The widest width PNG allows, one row.
put("max_width.png", SIG + ihdr(0x7FFFFFFF, 1) + chunk(b"IDAT", zlib.compress(b"\x00" * 64))
    + chunk(b"IEND", b""))
# Image data that inflates to less than the header promises.
put("short_rows.png", SIG + ihdr(8, 8) + chunk(b"IDAT", zlib.compress(b"\x00" * 33))
    + chunk(b"IEND", b""))
# A text file under an image's name.
put("text.png", b"this is not an image\n")

# ---- PAM ---------------------------------------------------------------------


def pam(header, body=b""):
    return header.encode("ascii") + body


put("huge_16bit.pam", pam("P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 65535\n"
                          "TUPLTYPE RGB_ALPHA\nENDHDR\n", b"\x00" * 64))
put("negative_width.pam", pam("P7\nWIDTH -4\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\n"
                              "TUPLTYPE RGB_ALPHA\nENDHDR\n", b"\x00" * 64))
put("overflowing_height.pam", pam("P7\nWIDTH 4\nHEIGHT 99999999999999999999\nDEPTH 4\n"
                                  "MAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", b"\x00" * 64))
# Width x height x depth x 2 bytes past 2^64 when multiplied carelessly.
put("product_overflow.pam", pam("P7\nWIDTH 4294967296\nHEIGHT 4294967296\nDEPTH 4\n"
                                "MAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n", b"\x00" * 64))
put("no_endhdr.pam", pam("P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\n"))
put("short_16bit_body.pam", pam("P7\nWIDTH 3\nHEIGHT 3\nDEPTH 4\nMAXVAL 65535\n"
                                "TUPLTYPE RGB_ALPHA\nENDHDR\n", b"\x01" * 50))

# ---- TIFF --------------------------------------------------------------------


def tiff(w, h, spp, bps, strip_offset, strip_bytes, tail=b""):
    entries = [
        (256, 4, 1, w),                    # ImageWidth
        (257, 4, 1, h),                    # ImageLength
        (258, 3, 1, bps),                  # BitsPerSample (one value: spp 1)
        (259, 3, 1, 1),                    # Compression none
        (262, 3, 1, 1),                    # Photometric min-is-black
        (273, 4, 1, strip_offset),         # StripOffsets
        (277, 3, 1, spp),                  # SamplesPerPixel
        (278, 4, 1, h),                    # RowsPerStrip
        (279, 4, 1, strip_bytes),          # StripByteCounts
    ]
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if kind == 3:
            ifd += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            ifd += struct.pack("<HHII", tag, kind, count, value)
    ifd += struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + tail


# 100000 x 100000 16-bit gray claiming one strip of 20 GB.
put("huge_16bit.tif", tiff(100000, 100000, 1, 16, 200, 20000000000 & 0xFFFFFFFF, b"\x00" * 64))
# A 4 x 4 gray image whose strip lies past the end of the file.
put("strip_past_end.tif", tiff(4, 4, 1, 8, 1 << 20, 16))
# Width 0.
put("zero_width.tif", tiff(0, 4, 1, 8, 200, 16, b"\x00" * 64))
