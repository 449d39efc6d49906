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


def main():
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
