#!/usr/bin/python3
"""Writes resources/images/brevant_icon.png: the desktop sibling's 64 x 64 icon, a rounded square in
a violet gradient with a white sound wave. Our own drawing; numpy and zlib only."""
import pathlib
import struct
import zlib

import numpy as np

N = 64
SS = 4  # supersampling per axis for smooth edges


def coverage(mask):
    return mask.reshape(N, SS, N, SS).mean(axis=(1, 3))


yy, xx = np.mgrid[0:N * SS, 0:N * SS].astype(np.float64) / SS + 0.5 / SS

# Rounded square, radius 14.
r, lo, hi = 14.0, 2.0, N - 2.0
cx = np.clip(xx, lo + r, hi - r)
cy = np.clip(yy, lo + r, hi - r)
body = coverage(((xx - cx) ** 2 + (yy - cy) ** 2 <= r * r) & (xx >= lo) & (xx <= hi) & (yy >= lo) & (yy <= hi))

# A damped sine across the middle, 3.2 px thick.
t = (xx - 12.0) / 40.0
wave_y = N / 2 - 13.0 * np.sin(2 * np.pi * 1.5 * t) * np.exp(-1.6 * t)
wave = coverage((np.abs(yy - wave_y) <= 1.6) & (t >= 0) & (t <= 1))

g = np.linspace(0.0, 1.0, N)[:, None] * np.ones((1, N))
top, bottom = np.array([124, 92, 255]), np.array([52, 28, 140])
rgb = top[None, None, :] * (1 - g[..., None]) + bottom[None, None, :] * g[..., None]
rgb = rgb * (1 - wave[..., None]) + 255.0 * wave[..., None]
alpha = body * 255.0
img = np.dstack([rgb, alpha]).round().clip(0, 255).astype(np.uint8)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


raw = b"".join(b"\x00" + row.tobytes() for row in img)
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
out = pathlib.Path(__file__).resolve().parent.parent / "resources" / "images" / "brevant_icon.png"
out.write_bytes(png)
print(out, len(png), "bytes")
