#!/usr/bin/python3
"""Writes plugins/filtration/tests/data/colour_differences.txt: for pairs of colours, their
CIE L*a*b* values (sRGB companding, the IEC 61966-2-1 matrix scaled by 100, D65 white
95.047/100/108.883, the CIE 1976 formulas with the 216/24389 threshold and 7.787 t + 16/116)
and scikit-image's deltaE_cie76 and deltaE_ciede2000 of them. Needs python3-skimage."""
import os
import numpy as np
from skimage.color import deltaE_cie76, deltaE_ciede2000

PAIRS = [
    (0xFFFFFF, 0xFFFFFF), (0xFFFFFF, 0xFEFEFE), (0xFFFFFF, 0xF0F0F0), (0xFFFFFF, 0x777777),
    (0x000000, 0x000000), (0x000000, 0x0A0A0A), (0xFF0000, 0x00FF00), (0x0000FF, 0x000080),
    (0xFFFF00, 0xFFFFE0), (0x808080, 0x7F7F7F), (0x123456, 0x654321), (0xFEFEFE, 0xFDFDFD),
    (0x00A000, 0x00A010), (0xFF0000, 0xDC143C), (0xFFFFFF, 0xFFFFF0), (0x336699, 0x3366CC),
    (0x1000000, 0xFFFFFF), (0xD19275, 0x8470FF), (0xF5F5F5, 0xFFFFFF), (0x00FFFF, 0x008B8B),
]


def compand(c):
    return ((c + 0.055) / 1.055) ** 2.4 if c > 0.04045 else c / 12.92


def lab_f(t):
    return t ** (1.0 / 3.0) if t > 216.0 / 24389.0 else 7.787 * t + 16.0 / 116.0


def lab(colour):
    r, g, b = (compand(((colour >> s) & 0xFF) / 255.0) * 100.0 for s in (16, 8, 0))
    x = 0.4124 * r + 0.3576 * g + 0.1805 * b
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    z = 0.0193 * r + 0.1192 * g + 0.9505 * b
    fx, fy, fz = lab_f(x / 95.047), lab_f(y / 100.0), lab_f(z / 108.883)
    return (116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz))


def main():
    out = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "colour_differences.txt")
    with open(out, "w") as f:
        f.write("# background colour L a b L a b deltaE_cie76 deltaE_ciede2000 (scikit-image)\n")
        for bg, fg in PAIRS:
            x, y = np.array(lab(bg)), np.array(lab(fg))
            f.write("%07X %06X %.12f %.12f %.12f %.12f %.12f %.12f %.12f %.12f\n" % (
                bg, fg, *x, *y, deltaE_cie76(x, y), deltaE_ciede2000(x, y)))


main()
