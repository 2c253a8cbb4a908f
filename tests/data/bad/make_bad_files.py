#!/usr/bin/env python3
"""Writes the small broken image files that imageio_test feeds to ReadImage.

Each file is broken in one way, named after it: empty, wrong_magic,
truncated, corrupt_*, zero_size, huge (a header claiming 100000 x 100000
pixels), unsupported_*. Run from any directory; files land beside this script.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


# ---- PNG -------------------------------------------------------------------
SIG = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data, crc=None):
    if crc is None:
        crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def ihdr(w, h, depth=8, color=6):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, color, 0, 0, 0))


def png(w, h, rows, depth=8, color=6):
    return SIG + ihdr(w, h, depth, color) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


# 4 x 4 RGBA, each row: filter byte 0 then 16 bytes.
rows = b"".join(b"\x00" + bytes((x * 40 + y * 7) & 255 for x in range(16)) for y in range(4))
good = png(4, 4, rows)
put("empty.png", b"")
put("wrong_magic.png", b"GIF89a\x04\x00\x04\x00" + good[10:40])
put("truncated.png", good[: len(SIG) + 25 + 20])  # cut inside IDAT
bad_crc = bytearray(good)
bad_crc[29] ^= 0xFF  # last byte of the IHDR CRC
put("corrupt_crc.png", bytes(bad_crc))
put("corrupt_zlib.png", SIG + ihdr(4, 4) + chunk(b"IDAT", b"\x78\x9c" + b"\xff" * 30) + chunk(b"IEND", b""))
put("corrupt_rows.png", png(4, 4, rows[:-20]))  # image data too short
put("zero_size.png", SIG + ihdr(0, 0) + chunk(b"IDAT", zlib.compress(b"")) + chunk(b"IEND", b""))
put("huge.png", SIG + ihdr(100000, 100000) + chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))
put("corrupt_depth.png", SIG + ihdr(4, 4, depth=3, color=0) + chunk(b"IEND", b""))

# ---- PAM / PNM -------------------------------------------------------------


def pam(w, h, depth, maxval, body, tupl="RGB_ALPHA"):
    head = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (w, h, depth, maxval, tupl)
    return head.encode() + body


put("empty.pam", b"")
put("wrong_magic.pam", b"P8\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x00\x00\x00\x00")
put("truncated.pam", pam(4, 4, 4, 255, bytes(range(40))))  # needs 64 bytes
put("truncated_header.pam", b"P7\nWIDTH 4\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\n")
put("corrupt_maxval.pam", pam(2, 2, 1, 0, b"\x00" * 4, "GRAYSCALE"))
put("corrupt_sample.pam", pam(2, 1, 1, 100, b"\x10\xc8", "GRAYSCALE"))  # 200 > MAXVAL 100
put("corrupt_header.pam", b"P7\nWIDTH four\nHEIGHT 4\nDEPTH 1\nMAXVAL 255\nENDHDR\n" + b"\x00" * 16)
put("unsupported_depth.pam", pam(2, 2, 7, 255, b"\x00" * 28, "SEVEN"))
put("zero_size.pam", pam(0, 0, 4, 255, b""))
put("huge.pam", pam(100000, 100000, 4, 255, b"\x00" * 16))
put("truncated.pgm", b"P5\n# comment\n4 4\n255\n" + b"\x80" * 10)
put("huge.ppm", b"P6\n100000 100000\n65535\n" + b"\x00" * 12)

# ---- TIFF ------------------------------------------------------------------
SHORT, LONG = 3, 4


def tiff(w, h, spp, bps, data, strip_offset=None, ifd_offset=None, sample_format=1, byte_count=None):
    """Little-endian TIFF: header, IFD at offset 8, out-of-line values, one strip."""
    tags = []
    extra = b""
    entries = 11 if sample_format == 1 else 12
    ifd_size = 2 + entries * 12 + 4
    out_of_line = 8 + ifd_size
    if spp > 2:
        bps_value = out_of_line
        extra += struct.pack("<%dH" % spp, *([bps] * spp))
    else:
        bps_value = bps
    data_offset = 8 + ifd_size + len(extra)
    tags.append((256, LONG, 1, w))
    tags.append((257, LONG, 1, h))
    tags.append((258, SHORT, spp, bps_value))
    tags.append((259, SHORT, 1, 1))
    tags.append((262, SHORT, 1, 2 if spp >= 3 else 1))
    tags.append((273, LONG, 1, data_offset if strip_offset is None else strip_offset))
    tags.append((277, SHORT, 1, spp))
    tags.append((278, LONG, 1, max(h, 1)))
    tags.append((279, LONG, 1, len(data) if byte_count is None else byte_count))
    tags.append((284, SHORT, 1, 1))
    tags.append((338, SHORT, 1, 2) if spp in (2, 4) else (305, SHORT, 1, 0))
    if sample_format != 1:
        tags.append((339, SHORT, 1, sample_format))
    tags.sort()
    ifd = struct.pack("<H", len(tags))
    for tag, typ, count, value in tags:
        if typ == SHORT and count == 1:
            ifd += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            ifd += struct.pack("<HHII", tag, typ, count, value)
    ifd += struct.pack("<I", 0)
    head = b"II*\x00" + struct.pack("<I", 8 if ifd_offset is None else ifd_offset)
    return head + ifd + extra + data


good_tiff = tiff(4, 4, 4, 8, bytes(range(64)))
put("empty.tif", b"")
put("wrong_magic.tif", b"IX*\x00" + good_tiff[4:60])
put("truncated.tif", good_tiff[:-30])
put("truncated_header.tif", good_tiff[:30])
put("corrupt_strip.tif", tiff(4, 4, 4, 8, bytes(range(64)), strip_offset=5000))
put("corrupt_ifd.tif", tiff(4, 4, 4, 8, bytes(range(64)), ifd_offset=9999))
put("zero_size.tif", tiff(0, 0, 4, 8, b"\x00" * 4))
put("huge.tif", tiff(100000, 100000, 4, 8, b"\x00" * 16, byte_count=4 * 10**10 & 0xFFFFFFFF))
put("unsupported_double.tif", tiff(2, 2, 1, 64, b"\x00" * 32, sample_format=3))
put("unsupported_bits.tif", tiff(2, 2, 1, 4, b"\x00" * 2))
