#!/usr/bin/python3
"""When each tile of a wall on an X screen first shows a picture, watched from
outside the programs that draw them (bench/display_sixteen.sh).

    display_first_pictures.py DISPLAY COLUMNS ROWS TILE_WIDTH TILE_HEIGHT BOUND

Prints "ready" once it is connected to the X server; from then on it reads,
every 50 ms, one line of pixels across each row of tiles, at three fifths of a
tile's height (below a viewer control's title bar, through its picture), and
takes a tile to show a picture once at least half of that line's pixels in
the tile (every fourth) are of a strong colour: before its first picture a
viewer control shows a black picture area, the page under it is white and
then black, and an ffplay window is black, while every picture of the
benchmark's clip (colour bars) is strongly coloured across its width.
Prints, once every tile shows a picture or BOUND seconds have passed,
"first <s1> ... <sN>": the seconds from "ready" to each tile's first picture,
tiles left to right and top to bottom, "-" for a tile that showed none. A
read of one line of the screen per row of tiles every 50 ms costs the X
server next to nothing.
"""
import ctypes
import sys
import time

POLL = 0.05
ALL_PLANES = 0xFFFFFFFF
Z_PIXMAP = 2


class XImage(ctypes.Structure):
    # The head of Xlib's XImage, up to the fields read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint8)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    display_name = argv[0].encode()
    columns, rows, tile_width, tile_height = (int(a) for a in argv[1:5])
    bound = float(argv[5])
    if not (1 <= columns <= 64 and 1 <= rows <= 64 and 1 <= tile_width <= 8192 and 1 <= tile_height <= 8192):
        print("tiles out of range", file=sys.stderr)
        return 2
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
    display = x11.XOpenDisplay(display_name)
    if not display:
        print("cannot open the X display", file=sys.stderr)
        return 1
    root = x11.XDefaultRootWindow(display)
    width = columns * tile_width
    first = [None] * (columns * rows)
    print("ready", flush=True)
    start = time.monotonic()
    while None in first and time.monotonic() - start < bound:
        now = time.monotonic() - start
        for row in range(rows):
            if None not in first[row * columns:(row + 1) * columns]:
                continue
            image = x11.XGetImage(display, root, 0, row * tile_height + tile_height * 3 // 5, width, 1, ALL_PLANES,
                                  Z_PIXMAP)
            if not image:
                continue
            if image.contents.bits_per_pixel != 32:
                x11.XDestroyImage(image)
                print("a 32-bit screen is needed", file=sys.stderr)
                return 1
            line = ctypes.string_at(image.contents.data, width * 4)
            x11.XDestroyImage(image)
            for column in range(columns):
                tile = row * columns + column
                if first[tile] is not None:
                    continue
                # Every fourth pixel is enough, and keeps this off the
                # source's core.
                pixels = line[column * tile_width * 4:(column + 1) * tile_width * 4]
                coloured = sum(1 for i in range(0, len(pixels), 16)
                               if max(pixels[i:i + 3]) - min(pixels[i:i + 3]) > 96)
                if coloured * 2 >= (tile_width + 3) // 4:
                    first[tile] = now
        time.sleep(POLL)
    print("first " + " ".join("-" if t is None else "%.2f" % t for t in first), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
