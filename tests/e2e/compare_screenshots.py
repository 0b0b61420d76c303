#!/usr/bin/python3
"""Compares two folders of window pictures pixel by pixel: the ones the window tests leave in their
artefacts folder before a change to the page, and the ones after it. For every picture it prints the
number of pixels that differ and the box that holds them, so that a change of the page's look shows up
however small it is, and says which pictures are only in one of the folders.

Two pictures of different sizes count as wholly different. Pixels are compared on all four channels
exactly; --tolerance allows a per-channel difference up to that value (0 by default).

Usage: compare_screenshots.py BEFORE_DIR AFTER_DIR [--tolerance N]
Exit status: 0 when every picture is in both folders and none differs, 1 otherwise, 2 on bad usage.
"""

import argparse
import os
import sys

from PIL import Image, ImageChops


def pictures(folder):
    return {name for name in os.listdir(folder) if name.lower().endswith(".png")}


def differing_pixels(before, after, tolerance):
    """(count, box) of the pixels whose channels differ by more than `tolerance`; box is None when none do."""
    if before.size != after.size:
        return max(before.width * before.height, after.width * after.height), (0, 0) + before.size
    difference = ImageChops.difference(before.convert("RGBA"), after.convert("RGBA"))
    # A pixel differs when any of its channels does: the channel-wise maximum, thresholded to 0/255.
    channels = difference.split()
    widest = channels[0]
    for channel in channels[1:]:
        widest = ImageChops.lighter(widest, channel)
    mask = widest.point(lambda value: 255 if value > tolerance else 0)
    count = mask.histogram()[255]
    return count, mask.getbbox()


def compare(before_dir, after_dir, tolerance, out=sys.stdout):
    """Prints one line per picture; returns True when the folders hold the same pictures, pixel for pixel."""
    before_names, after_names = pictures(before_dir), pictures(after_dir)
    same = True
    for name in sorted(before_names | after_names):
        if name not in after_names:
            print(f"{name}: only in {before_dir}", file=out)
            same = False
            continue
        if name not in before_names:
            print(f"{name}: only in {after_dir}", file=out)
            same = False
            continue
        with Image.open(os.path.join(before_dir, name)) as before, Image.open(os.path.join(after_dir, name)) as after:
            count, box = differing_pixels(before, after, tolerance)
            total = before.width * before.height
            if before.size != after.size:
                print(f"{name}: sizes differ, {before.width}x{before.height} and {after.width}x{after.height}", file=out)
            elif count == 0:
                print(f"{name}: identical ({before.width}x{before.height})", file=out)
            else:
                print(f"{name}: {count} of {total} pixels differ, within the box {box}", file=out)
        same = same and count == 0
    if not before_names and not after_names:
        print("no pictures in either folder", file=out)
        same = False
    return same


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--tolerance", type=int, default=0, help="largest per-channel difference that counts as equal")
    args = parser.parse_args(argv)
    for folder in (args.before, args.after):
        if not os.path.isdir(folder):
            parser.error(f"not a folder: {folder}")
    return 0 if compare(args.before, args.after, args.tolerance) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
