#!/usr/bin/python3
"""Writes the golden pictures and the expected values of the stored hashes.

The perceptual hashes (pdq, p_hash, d_hash, wavelet, zernike) and the
Triangle and Lanczos3 resamplers are stored or compared across machines and
versions, so their exact arithmetic is part of the catalogue's data. This
script computes them a second time, in Python, from the written definitions
of the algorithms (not from the C++), on a few small fixed pictures, and
writes:

  catalog-core/tests/testdata/golden/*.png         the generated pictures
  catalog-core/tests/testdata/golden/hashes.csv    for every picture (path
                                                   under testdata/), its pivot
                                                   size and the five hashes in
                                                   hexadecimal, empty when absent
  catalog-core/tests/testdata/golden/resample-*.png
                                                   resample-source.png resized
                                                   by each filter to a few sizes

It also hashes two of the public PDQ regression pictures (decoded with djpeg
from libjpeg-turbo-progs, the library the catalogue decodes JPEG with, in its
default slow-integer DCT and smooth upsampling) and checks its own PDQ against
the published reference hashes at full size before trusting it.

Run it with Debian's Python (it needs python3-numpy and djpeg):
  /usr/bin/python3 scripts/make_golden_hashes.py
The output is deterministic: running it again rewrites identical files.
"""

import csv
import math
import os
import shutil
import struct
import subprocess
import sys
import zlib

import numpy as np

F32 = np.float32
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTDATA = os.path.join(ROOT, "catalog-core", "tests", "testdata")
GOLDEN = os.path.join(TESTDATA, "golden")
PDQ_DIR = os.path.join(TESTDATA, "pdq")


# --------------------------------------------------------------------------
# Small helpers

def round_half_away(x):
    """Rounds non-negative or negative floats half away from zero, exactly
    (the float32 values are widened to double first, where x + 0.5 is exact)."""
    x = np.asarray(x, dtype=np.float64)
    return np.where(x >= 0, np.floor(x + 0.5), -np.floor(-x + 0.5))


def f32_cos(x):
    # cosf of a float argument, taken as the correctly rounded cosine.
    return F32(math.cos(float(x)))


def f32_sin(x):
    return F32(math.sin(float(x)))


def threshold_bits(values, threshold):
    """1 when a value is strictly above the threshold; eight to a byte, the
    first value in bit 7 of byte 0; a partial last byte keeps its bits high."""
    out = bytearray((len(values) + 7) // 8)
    for i, v in enumerate(values):
        if v > threshold:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


# --------------------------------------------------------------------------
# PNG writing and PPM reading (no imaging library here)

def _paeth(a, b, c):
    a = a.astype(np.int16)
    b = b.astype(np.int16)
    c = c.astype(np.int16)
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    return np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c)).astype(np.uint8)


def write_png(path, pixels):
    """pixels: uint8 array H x W (grey), H x W x 3 (RGB) or H x W x 4 (RGBA)."""
    pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
    if pixels.ndim == 2:
        colour_type, channels = 0, 1
    else:
        channels = pixels.shape[2]
        colour_type = {3: 2, 4: 6}[channels]
    h, w = pixels.shape[:2]
    rows = pixels.reshape(h, w * channels)
    raw = bytearray()
    prev = np.zeros(w * channels, dtype=np.uint8)
    for y in range(h):
        row = rows[y]
        left = np.concatenate([np.zeros(channels, np.uint8), row[:-channels]])
        upleft = np.concatenate([np.zeros(channels, np.uint8), prev[:-channels]])
        candidates = [
            row,
            row - left,
            row - prev,
            row - ((left.astype(np.uint16) + prev) // 2).astype(np.uint8),
            row - _paeth(left, prev, upleft),
        ]
        # The usual heuristic: the filter whose bytes, read as signed, sum smallest.
        costs = [int(np.abs(c.astype(np.int8).astype(np.int32)).sum()) for c in candidates]
        best = int(np.argmin(costs))
        raw.append(best)
        raw += candidates[best].astype(np.uint8).tobytes()
        prev = row

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour_type, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def read_jpeg_rgb(path):
    ppm = subprocess.run(["djpeg", "-dct", "int", "-ppm", path], check=True, stdout=subprocess.PIPE).stdout
    # P6 header: magic, width, height, maxval, one white space, then the samples.
    fields = []
    pos = 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not ppm[pos:pos + 1].isspace():
            pos += 1
        fields.append(ppm[start:pos])
    pos += 1
    assert fields[0] == b"P6" and fields[3] == b"255"
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(ppm[pos:pos + w * h * 3], dtype=np.uint8).reshape(h, w, 3).copy()


# --------------------------------------------------------------------------
# The separable resampler: vertical pass into 32-bit floats, then horizontal
# pass; kernel widened by the reduction ratio, weights normalised to sum 1,
# results clamped to 0..255 and rounded half away from zero.

PI_F32 = F32(3.1415927)


def triangle_kernel(x):
    ax = abs(x)
    return F32(1) - ax if ax < F32(1) else F32(0)


def _sinc(t):
    if t == F32(0):
        return F32(1)
    a = t * PI_F32
    return f32_sin(a) / a


def lanczos3_kernel(x):
    if abs(x) < F32(3):
        return _sinc(x) * _sinc(x / F32(3))
    return F32(0)


FILTERS = {"triangle": (triangle_kernel, 1.0), "lanczos3": (lanczos3_kernel, 3.0)}


def _weights(src_len, dst_len, kernel, support):
    ratio = F32(src_len) / F32(dst_len)
    sratio = ratio if ratio >= F32(1) else F32(1)
    src_support = F32(support) * sratio
    taps = []
    for o in range(dst_len):
        centre = (F32(o) + F32(0.5)) * ratio
        left = int(math.floor(centre - src_support))
        left = min(max(left, 0), src_len - 1)
        right = int(math.ceil(centre + src_support))
        right = min(max(right, left + 1), src_len)
        centre = centre - F32(0.5)
        ws = [kernel((F32(i) - centre) / sratio) for i in range(left, right)]
        total = F32(0)
        for w in ws:
            total = total + w
        taps.append((left, [w / total for w in ws]))
    return taps


def resize(img, new_w, new_h, filter_name):
    """img: uint8 H x W x C. Returns uint8 new_h x new_w x C."""
    h, w = img.shape[:2]
    if (w, h) == (new_w, new_h):
        return img.copy()
    kernel, support = FILTERS[filter_name]
    src = img.astype(F32)
    tmp = np.zeros((new_h, w) + img.shape[2:], dtype=F32)
    for y, (left, ws) in enumerate(_weights(h, new_h, kernel, support)):
        acc = np.zeros((w,) + img.shape[2:], dtype=F32)
        for i, wt in enumerate(ws):
            acc = acc + src[left + i] * wt
        tmp[y] = acc
    out = np.zeros((new_h, new_w) + img.shape[2:], dtype=F32)
    for x, (left, ws) in enumerate(_weights(w, new_w, kernel, support)):
        acc = np.zeros((new_h,) + img.shape[2:], dtype=F32)
        for i, wt in enumerate(ws):
            acc = acc + tmp[:, left + i] * wt
        out[:, x] = acc
    return round_half_away(np.clip(out, 0, 255)).astype(np.uint8)


def fit_within(w, h, side):
    if w <= side and h <= side:
        return w, h
    r = min(side / w, side / h)
    return max(1, int(round_half_away(w * r))), max(1, int(round_half_away(h * r)))


def flatten_to_rgb8(img):
    if img.ndim == 2:
        return np.stack([img] * 3, axis=2)
    if img.shape[2] == 3:
        return img
    rgb = img[:, :, :3].astype(np.int64)
    a = img[:, :, 3:4].astype(np.int64)
    return ((rgb * a + 255 * (255 - a)) // 255).astype(np.uint8)


def pivot(img):
    """The picture as fingerprints see it: fit within 512 x 512 with the
    Triangle filter (never enlarged), then flattened onto white as 8-bit RGB."""
    h, w = img.shape[:2]
    nw, nh = fit_within(w, h, 512)
    if (nw, nh) != (w, h):
        img = resize(img if img.ndim == 3 else img[:, :, None], nw, nh, "triangle")
        if img.shape[2] == 1:
            img = img[:, :, 0]
    return flatten_to_rgb8(img)


# --------------------------------------------------------------------------
# The catalogue's own hashes

def grey_image(rgb):
    r, g, b = (rgb[:, :, c].astype(F32) for c in range(3))
    y = (F32(0.587) * g + F32(0.299) * r) + F32(0.114) * b
    return np.clip(round_half_away(y), 0, 255).astype(np.uint8)


def _area_pass(lines, src_len, dst_len):
    """Area averaging along axis 1 of a float32 array (rows x src_len)."""
    s = F32(src_len) / F32(dst_len)
    out = np.zeros((lines.shape[0], dst_len), dtype=F32)
    for j in range(dst_len):
        a = F32(j) * s
        b = F32(j + 1) * s
        k0 = int(math.floor(a))
        k1 = min(int(math.ceil(b)), src_len)
        acc = np.zeros(lines.shape[0], dtype=F32)
        for k in range(k0, k1):
            weight = min(b, F32(k + 1)) - max(a, F32(k))
            acc = acc + lines[:, k] * weight
        out[:, j] = acc / s
    return out


def resample_area(grey, tw, th):
    hs, ws = grey.shape
    horizontal = _area_pass(grey.astype(F32), ws, tw)         # hs x tw
    vertical = _area_pass(np.ascontiguousarray(horizontal.T), hs, th)  # tw x th
    return np.ascontiguousarray(vertical.T)                     # th x tw


def p_hash(grey):
    p = resample_area(grey, 32, 32)
    c = np.zeros((8, 32), dtype=F32)
    for u in range(8):
        for x in range(32):
            c[u, x] = f32_cos(F32(u) * (F32(2 * x + 1) * PI_F32) * (F32(1) / F32(64)))
    t = np.zeros((32, 8), dtype=F32)
    for r in range(32):
        for u in range(8):
            acc = F32(0)
            for x in range(32):
                acc = acc + p[r, x] * c[u, x]
            t[r, u] = acc
    d = np.zeros(64, dtype=F32)
    for v in range(8):
        for u in range(8):
            acc = F32(0)
            for r in range(32):
                acc = acc + c[v, r] * t[r, u]
            d[8 * v + u] = acc
    threshold = np.sort(d[1:])[31]
    return threshold_bits(d, threshold)


def d_hash(grey):
    p = round_half_away(resample_area(grey, 9, 8))
    bits = [p[y, x] > p[y, x + 1] for y in range(8) for x in range(8)]
    return threshold_bits([1 if b else 0 for b in bits], 0)


def _mirror(i, n):
    if i < 0:
        i = -i
    if i >= n:
        i = 2 * n - 2 - i
    return min(max(i, 0), n - 1)


def _reduce_lines(lines):
    """Halves axis 1 of a float32 array with the 1/16, 1/4, 3/8, 1/4, 1/16 filter."""
    n = lines.shape[1]
    out = np.zeros((lines.shape[0], n // 2), dtype=F32)
    taps = (F32(0.0625), F32(0.25), F32(0.375), F32(0.25), F32(0.0625))
    for k in range(n // 2):
        acc = taps[0] * lines[:, _mirror(2 * k - 2, n)]
        for off, tap in zip((-1, 0, 1, 2), taps[1:]):
            acc = acc + tap * lines[:, _mirror(2 * k + off, n)]
        out[:, k] = acc
    return out


def wavelet(grey):
    a = resample_area(grey, 64, 64)
    for _ in range(3):
        a = _reduce_lines(a)                                  # n x n/2
        a = np.ascontiguousarray(_reduce_lines(np.ascontiguousarray(a.T)).T)  # n/2 x n/2
    values = a.reshape(64)
    threshold = np.sort(values)[32]
    return threshold_bits(values, threshold)


def zernike_moments():
    out = []
    for n in range(17):
        for m in range(n + 1):
            if (n - m) % 2:
                continue
            out.append((n, m))
            if m > 0:
                out.append((n, -m))
    assert len(out) == 153
    return out


def zernike(grid):
    values = grid.reshape(4096)
    total = F32(0)
    for v in values:
        total = total + v
    mean = total / F32(4096)
    sq = F32(0)
    for v in values:
        d = v - mean
        sq = sq + d * d
    sigma = F32(math.sqrt(float(sq / F32(4096))))
    if sigma < F32(2.0):
        return None
    fact = [float(math.factorial(i)) for i in range(18)]
    points = []
    for y in range(64):
        for x in range(64):
            yh = (y - 31.5) * 0.03125
            xh = (x - 31.5) * 0.03125
            rho = math.sqrt(xh * xh + yh * yh)
            if rho > 1.0:
                continue
            points.append((rho, math.atan2(yh, xh), float(grid[y, x])))
    assert len(points) == 3228
    mags = []
    radial_cache = {}
    for n, m in zernike_moments():
        a = abs(m)
        if (n, a) not in radial_cache:
            coeffs = []
            for s in range((n - a) // 2 + 1):
                sign = -1.0 if s % 2 else 1.0
                coeffs.append((sign * fact[n - s] / (fact[s] * fact[(n + a) // 2 - s] * fact[(n - a) // 2 - s]),
                               n - 2 * s))
            radials = []
            for rho, _, _ in points:
                r = 0.0
                for c, p in coeffs:
                    r += c * math.pow(rho, p)
                radials.append(r)
            radial_cache[(n, a)] = radials
        radials = radial_cache[(n, a)]
        re = 0.0
        im = 0.0
        for (rho, theta, v), r in zip(points, radials):
            rv = r * v
            re += math.cos(-m * theta) * rv
            im += math.sin(-m * theta) * rv
        mags.append(math.sqrt(re * re + im * im))
    median = sorted(mags)[76]
    return threshold_bits(mags, median)


# --------------------------------------------------------------------------
# PDQ, as published: float luminance, two passes of a Jarosz box filter in
# each direction, decimation to 64 x 64, a 16 x 16 cosine transform (without
# the zero-frequency row and column), and the lower median as threshold.

def _box_1d(lines, window):
    """The published tent-free box filter along axis 1, all lines at once."""
    length = lines.shape[1]
    half = (window + 2) // 2
    out = np.zeros_like(lines)
    li = ri = oi = 0
    acc = np.zeros(lines.shape[0], dtype=F32)
    size = 0
    for _ in range(half - 1):
        acc = acc + lines[:, ri]
        size += 1
        ri += 1
    for _ in range(window - half + 1):
        acc = acc + lines[:, ri]
        size += 1
        out[:, oi] = acc / F32(size)
        ri += 1
        oi += 1
    for _ in range(length - window):
        acc = acc + lines[:, ri]
        acc = acc - lines[:, li]
        out[:, oi] = acc / F32(size)
        li += 1
        ri += 1
        oi += 1
    for _ in range(half - 1):
        acc = acc - lines[:, li]
        size -= 1
        out[:, oi] = acc / F32(size)
        li += 1
        oi += 1
    return out


# The transform's basis: sqrt(2 / 64) cos(pi / 128 (i + 1)(2 j + 1)) for the
# frequencies i = 1..16. The published reference rounds the double product to
# single precision once ("reference"); the catalogue rounds the scale and the
# cosine to single precision and multiplies them there ("catalogue"). Any
# implementation of PDQ is acceptable, but a stored hash must not change, so
# the table pins the catalogue's choice. The two differ only where many
# coefficients sit at the median (flat ramps, checkerboards: ramp.png and
# checker.png differ by 12 and 19 bits); on every other picture here they
# agree bit for bit, which main() checks.


def pdq_dct_basis(kind):
    dct = np.zeros((16, 64), dtype=F32)
    for i in range(16):
        for j in range(64):
            angle = (math.pi / 2 / 64.0) * (i + 1) * (2 * j + 1)
            if kind == "reference":
                dct[i, j] = F32(math.sqrt(2.0 / 64.0) * math.cos(angle))
            else:
                dct[i, j] = F32(math.sqrt(2.0 / 64.0)) * F32(math.cos(angle))
    return dct


def pdq(rgb, basis="catalogue"):
    """Returns (32 hash bytes, quality as a fraction 0..1)."""
    rows, cols = rgb.shape[:2]
    r, g, b = (rgb[:, :, c].astype(F32) for c in range(3))
    luma = (F32(0.299) * r + F32(0.587) * g) + F32(0.114) * b
    win_rows = (cols + 2 * 64 - 1) // (2 * 64)
    win_cols = (rows + 2 * 64 - 1) // (2 * 64)
    buf = luma
    for _ in range(2):
        buf = _box_1d(buf, win_rows)
        buf = np.ascontiguousarray(_box_1d(np.ascontiguousarray(buf.T), win_cols).T)
    a = np.zeros((64, 64), dtype=F32)
    for i in range(64):
        ini = int(((i + 0.5) * rows) / 64)
        for j in range(64):
            inj = int(((j + 0.5) * cols) / 64)
            a[i, j] = buf[ini, inj]
    gradient = 0.0
    for i in range(63):
        for j in range(64):
            gradient += abs(float(a[i + 1, j]) - float(a[i, j])) / 255.0
    for i in range(64):
        for j in range(63):
            gradient += abs(float(a[i, j + 1]) - float(a[i, j])) / 255.0
    quality = min(1.0, gradient / 90.0)
    dct = pdq_dct_basis(basis)
    t = np.zeros((16, 64), dtype=F32)
    for k in range(64):
        t = t + dct[:, k:k + 1] * a[k:k + 1, :]
    bmat = np.zeros((16, 16), dtype=F32)
    for k in range(64):
        bmat = bmat + t[:, k:k + 1] * dct[:, k].reshape(1, 16)
    coeffs = bmat.reshape(256)
    median = np.sort(coeffs)[127]
    number = 0
    for k in range(256):
        if coeffs[k] > median:
            number |= 1 << k
    return number.to_bytes(32, "big"), quality


def pdq_field(rgb):
    bits, quality = pdq(rgb)
    q = 100.0 * quality
    if q < 40.0:
        return None, q
    return bits + bytes([min(100, max(0, int(round_half_away(q))))]), q


def perceptual_hashes(rgb):
    h, w = rgb.shape[:2]
    if w < 8 or h < 8:
        return {k: None for k in ("pdq", "p_hash", "d_hash", "wavelet", "zernike")}, None
    grey = grey_image(rgb)
    pdq_value, quality = pdq_field(rgb)
    return {
        "pdq": pdq_value,
        "p_hash": p_hash(grey),
        "d_hash": d_hash(grey),
        "wavelet": wavelet(grey),
        "zernike": zernike(resample_area(grey, 64, 64)),
    }, quality


# --------------------------------------------------------------------------
# The fixed pictures

def _grid(w, h):
    y, x = np.mgrid[0:h, 0:w]
    return x.astype(np.float64), y.astype(np.float64)


def picture_ramp():
    x, y = _grid(64, 48)
    r = 4 * x
    g = 5 * y
    b = 255 - 2 * (x + y)
    return np.clip(np.stack([r, g, b], axis=2), 0, 255).astype(np.uint8)


def picture_checker():
    x, y = _grid(96, 72)
    on = ((x // 12).astype(int) + (y // 12).astype(int)) % 2 == 1
    img = np.zeros((72, 96, 3), np.uint8)
    img[on] = (220, 40, 30)
    img[~on] = (20, 60, 200)
    # One odd square so that the picture is not symmetric.
    img[24:36, 60:72] = (250, 250, 250)
    return img


def picture_scene():
    # 700 x 430: larger than the pivot, so it is reduced to 512 x 315.
    w, h = 700, 430
    x, y = _grid(w, h)
    img = np.zeros((h, w, 3), np.float64)
    sky = y < 260
    img[..., 0] = np.where(sky, 90 + 0.3 * y, 60)
    img[..., 1] = np.where(sky, 140 + 0.3 * y, 130 - 0.1 * (y - 260))
    img[..., 2] = np.where(sky, 230 - 0.1 * y, 50)
    sun = (x - 540) ** 2 + (y - 90) ** 2 < 45 ** 2
    img[sun] = (255, 225, 90)
    for left, top, right, colour in ((80, 170, 200, (170, 80, 60)), (230, 120, 300, (200, 190, 170)),
                                     (330, 200, 470, (110, 110, 130))):
        box = (x >= left) & (x < right) & (y >= top) & (y < 300)
        img[box] = colour
        for wx in range(left + 15, right - 20, 35):
            window = (x >= wx) & (x < wx + 14) & (y >= top + 20) & (y < top + 38)
            img[window] = (250, 240, 160)
    road = (y >= 330) & (y < 360)
    img[road] = (70, 70, 70)
    stripes = road & (y >= 343) & (y < 347) & ((x // 40) % 2 == 0)
    img[stripes] = (240, 240, 240)
    return np.clip(np.rint(img), 0, 255).astype(np.uint8)


def picture_rings():
    x, y = _grid(160, 120)
    radius = np.hypot(x - 70, y - 55)
    level = np.floor(4 * (0.5 + 0.5 * np.cos(radius / 5.0)))  # four bands, so the file stays small
    img = np.zeros((120, 160, 3), np.uint8)
    img[..., 0] = (40 + 50 * level).astype(np.uint8)
    img[..., 1] = (200 - 40 * level).astype(np.uint8)
    img[..., 2] = np.where(x > 120, 180, 90).astype(np.uint8)
    return img


def picture_grey_blobs():
    x, y = _grid(128, 128)
    v = 30 + 180 * np.exp(-((x - 40) ** 2 + (y - 50) ** 2) / 300.0) + 120 * np.exp(-((x - 95) ** 2 + (y - 90) ** 2) / 500.0)
    return np.clip(np.floor(v / 8) * 8, 0, 255).astype(np.uint8)  # banded: small file, distinct shapes


def picture_alpha():
    x, y = _grid(80, 60)
    img = np.zeros((60, 80, 4), np.uint8)
    img[..., 0] = 200
    img[..., 1] = (3 * x).astype(np.uint8)
    img[..., 2] = (4 * y).astype(np.uint8)
    img[..., 3] = np.clip(255 - 3 * x, 0, 255).astype(np.uint8)
    return img


def picture_faint():
    # Nearly uniform: +-1 level of fixed noise. Too flat for PDQ and Zernike.
    state = 12345
    img = np.zeros((32, 32, 3), np.uint8)
    for yy in range(32):
        for xx in range(32):
            state = (1103515245 * state + 12345) % (1 << 31)
            img[yy, xx] = 128 + (state >> 16) % 3 - 1
    return img


PICTURES = [
    ("ramp.png", picture_ramp),
    ("checker.png", picture_checker),
    ("scene.png", picture_scene),
    ("rings.png", picture_rings),
    ("grey-blobs.png", picture_grey_blobs),
    ("alpha.png", picture_alpha),
    ("faint.png", picture_faint),
]

# Taken from the PDQ regression set: a real photograph, reduced to its pivot,
# in landscape and (rotated) portrait form.
PDQ_PICTURES = ["bridge-1-original.jpg", "bridge-2-rotate-90.jpg"]


def resample_source():
    # Sharp edges (so Lanczos3 rings and clamps) beside smooth gradients.
    x, y = _grid(40, 30)
    img = np.zeros((30, 40, 3), np.float64)
    img[..., 0] = np.where(x < 13, 250, 10)
    img[..., 1] = 6 * x
    img[..., 2] = np.where((x - 28) ** 2 + (y - 12) ** 2 < 49, 0, 8 * y)
    img[22:25, :, :] = 255
    return np.clip(img, 0, 255).astype(np.uint8)


# (filter, width, height): reductions, enlargements, and one of each per axis.
RESAMPLE_CASES = [
    ("triangle", 17, 11),
    ("triangle", 61, 47),
    ("triangle", 29, 45),
    ("lanczos3", 17, 11),
    ("lanczos3", 61, 47),
    ("lanczos3", 29, 45),
]


# --------------------------------------------------------------------------

def hex_or_empty(value):
    return "" if value is None else value.hex()


def hamming(a, b):
    return bin(int.from_bytes(a, "big") ^ int.from_bytes(b, "big")).count("1")


def check_pdq_against_reference():
    with open(os.path.join(PDQ_DIR, "expected.csv")) as f:
        expected = {row["file"]: bytes.fromhex(row["pdq_hex"]) for row in csv.DictReader(f)}
    for name in PDQ_PICTURES:
        bits, _ = pdq(read_jpeg_rgb(os.path.join(PDQ_DIR, name)), "reference")
        distance = hamming(bits, expected[name])
        print(f"  {name}: full-size PDQ {distance} bits from the reference hash")
        if distance > 10:
            sys.exit(f"PDQ disagrees with the reference on {name}: {distance} bits")


def main():
    if shutil.which("djpeg") is None:
        sys.exit("djpeg is missing: install the Debian package libjpeg-turbo-progs")
    os.makedirs(GOLDEN, exist_ok=True)
    print("checking PDQ against the published reference hashes")
    check_pdq_against_reference()

    rows = []
    sources = []
    for name, make in PICTURES:
        img = make()
        write_png(os.path.join(GOLDEN, name), img)
        sources.append(("golden/" + name, img))
    for name in PDQ_PICTURES:
        sources.append(("pdq/" + name, read_jpeg_rgb(os.path.join(PDQ_DIR, name))))
    for name, img in sources:
        piv = pivot(img)
        hashes, quality = perceptual_hashes(piv)
        if quality is not None and (abs(quality - 40.0) < 0.01 or abs(quality % 1.0 - 0.5) < 0.01):
            sys.exit(f"{name}: PDQ quality {quality} sits on a rounding edge; choose another picture")
        basis_bits = hamming(pdq(piv, "reference")[0], pdq(piv)[0])
        if basis_bits and name not in ("golden/ramp.png", "golden/checker.png"):
            sys.exit(f"{name}: the two roundings of the PDQ basis differ by {basis_bits} bits")
        rows.append([name, piv.shape[1], piv.shape[0]] + [hex_or_empty(hashes[k]) for k in
                                                         ("pdq", "p_hash", "d_hash", "wavelet", "zernike")])
        print(f"  {name}: pivot {piv.shape[1]}x{piv.shape[0]}, PDQ quality {quality:.2f} %, "
              f"{basis_bits} PDQ bits depend on the basis rounding")
    with open(os.path.join(GOLDEN, "hashes.csv"), "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["file", "pivot_width", "pivot_height", "pdq", "p_hash", "d_hash", "wavelet", "zernike"])
        out.writerows(rows)

    src = resample_source()
    write_png(os.path.join(GOLDEN, "resample-source.png"), src)
    for filt, w, h in RESAMPLE_CASES:
        write_png(os.path.join(GOLDEN, f"resample-{filt}-{w}x{h}.png"), resize(src, w, h, filt))
    print(f"wrote {GOLDEN}")


if __name__ == "__main__":
    main()
