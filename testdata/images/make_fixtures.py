#!/usr/bin/env python3
"""Writes the small picture fixtures of the image and upload tests, by hand from the formats."""
import struct
import zlib


def png(width, height, rows, raw_ihdr=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = raw_ihdr or struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def gradient_png(width, height):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes((x // 50 * 32, y // 50 * 40, 128))
    return png(width, height, bytes(rows))


def gif_frame(left, top, width, height, colour):
    # LZW with 2-bit pixels: a clear code before every two pixels keeps codes 3 bits wide.
    codes = []
    pixels = [colour] * (width * height)
    for i in range(0, len(pixels), 2):
        codes.append(4)
        codes.extend(pixels[i:i + 2])
    codes.append(5)
    bits, nbits, data = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 3
        while nbits >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 0xFF)
    blocks = bytearray()
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        blocks += bytes((len(part),)) + part
    return (b"\x2c" + struct.pack("<HHHHB", left, top, width, height, 0) + b"\x02" +
            bytes(blocks) + b"\x00")


def two_frame_gif():
    palette = bytes((255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255))
    head = b"GIF89a" + struct.pack("<HHBBB", 20, 10, 0x81, 0, 0) + palette
    return head + gif_frame(2, 2, 8, 6, 1) + gif_frame(0, 0, 20, 10, 2) + b"\x3b"


# Every kind of PNG, with samples from one formula that image tests compute again:
# sample(x, y, c) = ((x*37 + y*101 + c*53 + 11) * 40503) mod 2^depth, c counting the channels
# of the colour type; a palette index is that of c = 0 modulo the palette size.
KIND_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2))


def sample(x, y, c, depth):
    return ((x * 37 + y * 101 + c * 53 + 11) * 40503) % (1 << depth)


def palette_entry(i):
    return ((i * 71 + 3) % 256, (i * 113 + 7) % 256, (i * 29 + 200) % 256)


def packed_row(values, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    if depth == 8:
        return bytes(values)
    out, bits, n = bytearray(), 0, 0
    for v in values:
        bits = bits << depth | v
        n += depth
        if n == 8:
            out.append(bits)
            bits, n = 0, 0
    if n:
        out.append(bits << (8 - n))
    return bytes(out)


def kind_png(width, height, colour, depth, interlaced=False, palette=0, trns=False, gama=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    channels = KIND_CHANNELS[colour]

    def pixel(x, y):
        if colour == 3:
            return [sample(x, y, 0, 16) % palette]
        return [sample(x, y, c, depth) for c in range(channels)]

    passes = ADAM7 if interlaced else ((0, 0, 1, 1),)
    raw = bytearray()
    for x0, y0, dx, dy in passes:
        xs = range(x0, width, dx)
        if not xs:
            continue
        for y in range(y0, height, dy):
            raw.append(0)
            raw += packed_row([v for x in xs for v in pixel(x, y)], depth)
    out = b"\x89PNG\r\n\x1a\n" + chunk(
        b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, int(interlaced)))
    if gama is not None:
        out += chunk(b"gAMA", struct.pack(">I", gama))
    if colour == 3:
        out += chunk(b"PLTE", b"".join(bytes(palette_entry(i)) for i in range(palette)))
        if trns:  # the first three entries get alpha 0, 97 and 194
            out += chunk(b"tRNS", bytes(i * 97 for i in range(min(3, palette))))
    elif trns:  # the colour of pixel (1, 1) is the transparent one
        key = pixel(1, 1)
        out += chunk(b"tRNS", b"".join(struct.pack(">H", v) for v in key))
    return out + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


# name: (colour type, depth, interlaced, palette size, tRNS, gAMA)
KINDS = {
    "g1": (0, 1, False, 0, False, None),
    "g2": (0, 2, False, 0, False, None),
    "g4": (0, 4, False, 0, False, None),
    "g8": (0, 8, False, 0, False, None),
    "g8_interlaced": (0, 8, True, 0, False, None),
    "g8_gama": (0, 8, False, 0, False, 100000),
    "g8_trns": (0, 8, False, 0, True, None),
    "g16": (0, 16, False, 0, False, None),
    "g16_interlaced": (0, 16, True, 0, False, None),
    "g16_trns": (0, 16, False, 0, True, None),
    "ga8": (4, 8, False, 0, False, None),
    "ga16": (4, 16, False, 0, False, None),
    "ga16_interlaced": (4, 16, True, 0, False, None),
    "rgb8": (2, 8, False, 0, False, None),
    "rgb8_trns": (2, 8, False, 0, True, None),
    "rgb8_gama": (2, 8, False, 0, False, 45455),
    "rgb16": (2, 16, False, 0, False, None),
    "rgb16_interlaced": (2, 16, True, 0, False, None),
    "rgba8": (6, 8, False, 0, False, None),
    "rgba8_interlaced": (6, 8, True, 0, False, None),
    "rgba16": (6, 16, False, 0, False, None),
    "rgba16_interlaced": (6, 16, True, 0, False, None),
    "p1": (3, 1, False, 2, False, None),
    "p2": (3, 2, False, 3, False, None),
    "p4_interlaced": (3, 4, True, 16, False, None),
    "p8": (3, 8, False, 200, False, None),
    "p8_trns": (3, 8, False, 5, True, None),
}


def main():
    for name, (colour, depth, interlaced, palette, trns, gama) in KINDS.items():
        with open("png_%s_13x11.png" % name, "wb") as f:
            f.write(kind_png(13, 11, colour, depth, interlaced, palette, trns, gama))
    with open("gradient_400x300.png", "wb") as f:
        f.write(gradient_png(400, 300))
    with open("frames_20x10_first_8x6.gif", "wb") as f:
        f.write(two_frame_gif())
    # A header claiming 100,000 x 100,000 pixels over one tiny row of data.
    with open("bomb_100000x100000.png", "wb") as f:
        f.write(png(0, 0, b"\x00" * 4,
                    raw_ihdr=struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0)))


if __name__ == "__main__":
    main()
