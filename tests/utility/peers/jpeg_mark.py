#!/usr/bin/python3
"""The JPEG integrity mark's sums, written apart from the C++ code.

  jpeg_mark.py sums FILE DIVISOR      folded sums of the whole file, as hex words
  jpeg_mark.py check FILE DIVISOR     "intact" when the file ends in a segment
                                      carrying the folded sums of the bytes before it,
                                      else "changed"
"""
import struct
import sys

TABLES = {0xC4: 0, 0xDB: 1, 0xDA: 2}


def raw_sums(data):
    sums = [0, 0, 0]
    for i in range(len(data) - 3):
        if data[i] != 0xFF or data[i + 1] not in TABLES:
            continue
        n = data[i + 2] * 256 + data[i + 3]
        part = data[i + 4:i + 4 + n]
        k = TABLES[data[i + 1]]
        sums[k] = (sums[k] + sum(part)) & 0xFFFFFFFF
    return sums


def folded(data, divisor):
    return [s // divisor + s % divisor for s in raw_sums(data)]


def main():
    what, path, divisor = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
    data = open(path, 'rb').read()
    if what == 'sums':
        print(' '.join('%08x' % s for s in folded(data, divisor)))
        return 0
    if len(data) < 16 or data[-16:-12] != b'\xff\xfe\x00\x0c':
        print('changed')
        return 0
    expected = struct.pack('>III', *folded(data[:-16], divisor))
    print('intact' if data[-12:] == expected else 'changed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
