#!/usr/bin/python3
"""Writes the made covers of the cover fuzz target's corpus (tests/services/fuzz/corpus/cover/
made_*): damaged images, and a few whole ones of every colour type, the seeds a mutation run
starts from and the cases the corpus replay keeps checking.

PNGs are built here byte by byte; the JPEGs start from the stand-in's cover.jpg and from small
baseline, progressive and grey files that PIL writes. Every kind of damage that made the
framework's loaders crash: one flipped byte in a PNG's image data (with and without a matching
checksum), a missing palette, a bad filter byte, a bad zlib stream, bad header fields, too little
or too much image data, a file cut at every chunk and marker and in the middle of its data, and
JPEGs with flipped bytes, broken tables and frame headers. Re-run after changing it:

    /usr/bin/python3 scripts/make_cover_corpus.py
"""
import glob
import io
import os
import struct
import zlib

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "services", "fuzz", "corpus", "cover")
COVER_JPG = os.path.join(ROOT, "tests", "services", "standin", "cover.jpg")


def chunk(kind, data, crc=None):
    if crc is None:
        crc = zlib.crc32(kind + data) & 0xffffffff
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def ihdr(w, h, depth=8, colour=2, interlace=0, compression=0, filtering=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, compression, filtering, interlace))


SIGNATURE = b"\x89PNG\r\n\x1a\n"
IEND = chunk(b"IEND", b"")


def rows_rgb(w, h, filter_byte=0):
    return b"".join(bytes([filter_byte]) + b"".join(bytes(((x * 25) % 256, (y * 25) % 256, 128)) for x in range(w))
                    for y in range(h))


def png(w, h, raw, header=None, extra=b""):
    return SIGNATURE + (header or ihdr(w, h)) + extra + chunk(b"IDAT", zlib.compress(raw, 9)) + IEND


def chunk_offsets(data):
    """The offset of every chunk after the signature, and the end."""
    offsets, at = [], 8
    while at + 8 <= len(data):
        offsets.append(at)
        at += 12 + struct.unpack(">I", data[at:at + 4])[0]
    return offsets + [len(data)]


def with_idat_byte_flipped(data, index, fix_crc):
    at = data.index(b"IDAT") - 4
    length = struct.unpack(">I", data[at:at + 4])[0]
    body = bytearray(data[at + 8:at + 8 + length])
    body[index % length] ^= 0x01
    crc = None if fix_crc else struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
    return data[:at] + chunk(b"IDAT", bytes(body), crc) + data[at + 12 + length:]


def pngs():
    cases = {}
    good = png(10, 10, rows_rgb(10, 10))
    cases["png_10x10"] = good
    # One byte flipped in the image data: the checksum left as it was, and made to match, so that
    # the zlib stream itself is what the decoder trips over.
    for i in (2, 5, 11, 23, 40):
        cases["png_idat_flip_%d" % i] = with_idat_byte_flipped(good, i, False)
        cases["png_idat_flip_%d_crc_fixed" % i] = with_idat_byte_flipped(good, i, True)
    # A palette image without its palette, and with a palette and transparency too long.
    palette_rows = b"".join(b"\x00" + bytes((x + y) % 4 for x in range(8)) for y in range(8))
    cases["png_missing_plte"] = png(8, 8, palette_rows, ihdr(8, 8, colour=3))
    cases["png_plte_too_long"] = png(8, 8, palette_rows, ihdr(8, 8, colour=3), chunk(b"PLTE", bytes(range(256)) * 4))
    cases["png_trns_too_long"] = png(8, 8, palette_rows, ihdr(8, 8, colour=3),
                                     chunk(b"PLTE", bytes(range(12))) + chunk(b"tRNS", bytes(300)))
    cases["png_palette_trns"] = png(8, 8, palette_rows, ihdr(8, 8, colour=3),
                                    chunk(b"PLTE", bytes((i * 60) % 256 for i in range(12))) + chunk(b"tRNS", b"\x00\x80\xff"))
    cases["png_index_past_palette"] = png(8, 8, palette_rows, ihdr(8, 8, colour=3), chunk(b"PLTE", bytes(6)))
    cases["png_bad_filter_byte"] = png(10, 10, rows_rgb(10, 10, filter_byte=9))
    cases["png_bad_zlib_header"] = SIGNATURE + ihdr(10, 10) + chunk(b"IDAT", b"\x78\x00" + zlib.compress(rows_rgb(10, 10))[2:]) + IEND
    cases["png_idat_not_zlib"] = SIGNATURE + ihdr(10, 10) + chunk(b"IDAT", bytes(range(60))) + IEND
    cases["png_too_little_data"] = png(10, 10, rows_rgb(10, 4))
    cases["png_too_much_data"] = png(10, 10, rows_rgb(10, 30))
    cases["png_no_idat"] = SIGNATURE + ihdr(10, 10) + IEND
    cases["png_ihdr_crc"] = SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 10, 10, 8, 2, 0, 0, 0), 0) + good[33:]
    for name, header in {
        "depth_3": ihdr(10, 10, depth=3),
        "colour_5": ihdr(10, 10, colour=5),
        "palette_depth_16": ihdr(10, 10, depth=16, colour=3),
        "width_0": ihdr(0, 10),
        "interlace_2": ihdr(10, 10, interlace=2),
        "compression_1": ihdr(10, 10, compression=1),
        "filtering_1": ihdr(10, 10, filtering=1),
        "short": chunk(b"IHDR", struct.pack(">IIBB", 10, 10, 8, 2)),
    }.items():
        cases["png_ihdr_" + name] = png(10, 10, rows_rgb(10, 10), header)
    # Every colour type and depth the decoder turns into RGBA, interlaced too.
    grey_alpha_16 = b"".join(b"\x00" + b"".join(struct.pack(">HH", x * 6000, y * 6000) for x in range(9)) for y in range(7))
    cases["png_grey_alpha_16"] = png(9, 7, grey_alpha_16, ihdr(9, 7, depth=16, colour=4))
    grey_2 = b"".join(b"\x00" + bytes([0b00011011, 0b11100100]) for _ in range(5))
    cases["png_grey_2_bit"] = png(8, 5, grey_2, ihdr(8, 5, depth=2, colour=0))
    interlaced = io.BytesIO()
    Image.frombytes("RGBA", (13, 11), bytes((i * 7) % 256 for i in range(13 * 11 * 4))).save(interlaced, "PNG", interlace=1)
    cases["png_interlaced_rgba"] = interlaced.getvalue()
    # Cut at every chunk, and in the middle of each.
    for base_name in ("png_10x10", "png_interlaced_rgba"):
        data = cases[base_name]
        for at in chunk_offsets(data)[1:-1]:
            cases["%s_cut_%d" % (base_name, at)] = data[:at]
            cases["%s_cut_%d" % (base_name, at + 10)] = data[:at + 10]
    return cases


def jpeg_segments(data):
    """The offset of every marker up to the scan's data, then the end."""
    offsets, at = [], 2
    while at + 4 <= len(data) and data[at] == 0xff:
        offsets.append(at)
        if data[at + 1] == 0xda:
            break
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    return offsets


def pil_jpeg(mode, size, **options):
    out = io.BytesIO()
    pixels = bytes((i * 13) % 256 for i in range(size[0] * size[1] * len(mode)))
    Image.frombytes(mode, size, pixels).save(out, "JPEG", quality=80, **options)
    return out.getvalue()


def jpegs():
    cases = {}
    with open(COVER_JPG, "rb") as f:
        cover = f.read()
    progressive = pil_jpeg("RGB", (24, 16), progressive=True)
    cases["jpeg_progressive"] = progressive
    cases["jpeg_grey"] = pil_jpeg("L", (20, 12))
    # The project's own cover cut at 190 bytes (inside its first Huffman table), at every marker,
    # a few bytes into each segment, and in its scan data.
    cases["jpeg_cut_190"] = cover[:190]
    for base_name, data in (("jpeg_cover", cover), ("jpeg_progressive", progressive)):
        for at in jpeg_segments(data):
            cases["%s_cut_%d" % (base_name, at)] = data[:at]
            cases["%s_cut_%d" % (base_name, at + 5)] = data[:at + 5]
        scan = jpeg_segments(data)[-1]
        for at in (scan + 20, (scan + len(data)) // 2, len(data) - 2):
            cases["%s_cut_%d" % (base_name, at)] = data[:at]
    # One byte flipped, in the tables, the frame header and the scan's data.
    for at in (0x17, 0x5a, 0xa3, 0xa5, 0xa8, 0xab, 0xb8, 0xd7, 0x190, 0x26a, 0x270, 0x2a0, 0x2e0, 0x2f5):
        flipped = bytearray(cover)
        flipped[at] ^= 0x40 if at < 0x26c else 0x01
        cases["jpeg_cover_flip_%x" % at] = bytes(flipped)
    # Frame headers the decoder must refuse: no components, four (CMYK) without their tables, a
    # zero sampling factor, a component count past the segment, 12-bit samples.
    sof = cover.index(b"\xff\xc0")
    for name, frame in {
        "no_components": struct.pack(">HBHHB", 8, 8, 64, 96, 0),
        "cmyk": struct.pack(">HBHHB", 20, 8, 64, 96, 4) + b"\x01\x22\x00\x02\x11\x01\x03\x11\x01\x04\x11\x01",
        "zero_sampling": struct.pack(">HBHHB", 17, 8, 64, 96, 3) + b"\x01\x00\x00\x02\x11\x01\x03\x11\x01",
        "count_past_segment": struct.pack(">HBHHB", 17, 8, 64, 96, 9) + b"\x01\x22\x00\x02\x11\x01\x03\x11\x01",
        "12_bit": struct.pack(">HBHHB", 17, 12, 64, 96, 3) + b"\x01\x22\x00\x02\x11\x01\x03\x11\x01",
        "table_missing": struct.pack(">HBHHB", 17, 8, 64, 96, 3) + b"\x01\x22\x03\x02\x11\x01\x03\x11\x01",
    }.items():
        cases["jpeg_sof_" + name] = cover[:sof + 2] + frame + cover[sof + 19:]
    # A Huffman table whose counts promise more codes than it holds.
    dht = cover.index(b"\xff\xc4")
    broken = bytearray(cover)
    broken[dht + 5:dht + 21] = bytes([255] * 16)
    cases["jpeg_dht_overfull"] = bytes(broken)
    return cases


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in glob.glob(os.path.join(OUT, "made_*")):
        os.remove(old)
    cases = {}
    cases.update(pngs())
    cases.update(jpegs())
    for name, data in sorted(cases.items()):
        with open(os.path.join(OUT, "made_" + name), "wb") as f:
            f.write(data)
    print("%d files in %s" % (len(cases), os.path.relpath(OUT, ROOT)))


if __name__ == "__main__":
    main()
