#!/usr/bin/python3
"""Compares two folders of window pictures pixel by pixel: the ones the window tests leave in their
artefacts folder before a change to the page, and the ones after it. For every picture it prints the
number of pixels that differ and the box that holds them, so that a change of the page's look shows up
however small it is, and says which pictures are only in one of the folders.

Two pictures of different sizes count as wholly different. Pixels are compared on all four channels
exactly; --tolerance allows a per-channel difference up to that value (0 by default).

Some of what the pictures show changes from run to run by itself: the client instance ID, job IDs,
the phase of the pulse animation. --varying names a second folder taken before the change, in
another run; pixels in which the two runs before differ, and those within --spread pixels of them
(a text of other characters covers other pixels in each run), are left out of the count and reported
as left out, so that what remains is what the change did.

Usage: compare_screenshots.py BEFORE_DIR AFTER_DIR [--varying BEFORE_AGAIN_DIR [--spread PX]] [--tolerance N]
Exit status: 0 when every picture is in both folders and none differs, 1 otherwise, 2 on bad usage.
"""

import argparse
import contextlib
import os
import sys

from PIL import Image, ImageChops, ImageFilter


def pictures(folder):
    return {name for name in os.listdir(folder) if name.lower().endswith(".png")}


def difference_mask(before, after, tolerance):
    """A 0/255 mask of the pixels of which some channel differs by more than `tolerance`."""
    difference = ImageChops.difference(before.convert("RGBA"), after.convert("RGBA"))
    channels = difference.split()
    widest = channels[0]
    for channel in channels[1:]:
        widest = ImageChops.lighter(widest, channel)
    return widest.point(lambda value: 255 if value > tolerance else 0)


def differing_pixels(before, after, tolerance, varying=None, spread=0):
    """(count, box, left out) of the pixels that differ by more than `tolerance`, leaving out those
    in which `varying` (the same picture from another run before) differs from `before` or that lie
    within `spread` pixels of one; box is None when none differ."""
    if before.size != after.size:
        return max(before.width * before.height, after.width * after.height), (0, 0) + before.size, 0
    mask = difference_mask(before, after, tolerance)
    left_out = 0
    if varying is not None and varying.size == before.size:
        unstable = difference_mask(before, varying, tolerance)
        if spread > 0:
            unstable = unstable.filter(ImageFilter.MaxFilter(2 * spread + 1))
        left_out = ImageChops.multiply(mask, unstable).histogram()[255]
        mask = ImageChops.subtract(mask, unstable)
    return mask.histogram()[255], mask.getbbox(), left_out


def compare(before_dir, after_dir, tolerance, out=sys.stdout, varying_dir=None, spread=0):
    """Prints one line per picture; returns True when the folders hold the same pictures, pixel for pixel
    (outside the pixels that vary between `before_dir` and `varying_dir`)."""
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
        varying_path = os.path.join(varying_dir, name) if varying_dir else None
        with contextlib.ExitStack() as stack:
            before = stack.enter_context(Image.open(os.path.join(before_dir, name)))
            after = stack.enter_context(Image.open(os.path.join(after_dir, name)))
            varying = None
            if varying_path and os.path.exists(varying_path):
                varying = stack.enter_context(Image.open(varying_path))
            count, box, left_out = differing_pixels(before, after, tolerance, varying, spread)
            total = before.width * before.height
            note = f"; {left_out} more differ where the runs before vary" if left_out else ""
            if before.size != after.size:
                print(f"{name}: sizes differ, {before.width}x{before.height} and {after.width}x{after.height}", file=out)
            elif count == 0:
                print(f"{name}: identical ({before.width}x{before.height}){note}", file=out)
            else:
                print(f"{name}: {count} of {total} pixels differ, within the box {box}{note}", file=out)
        same = same and count == 0
    if not before_names and not after_names:
        print("no pictures in either folder", file=out)
        same = False
    return same


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--varying", help="the pictures of another run before the change")
    parser.add_argument("--spread", type=int, default=0, help="pixels around a varying pixel also left out")
    parser.add_argument("--tolerance", type=int, default=0, help="largest per-channel difference that counts as equal")
    args = parser.parse_args(argv)
    for folder in (args.before, args.after) + ((args.varying,) if args.varying else ()):
        if not os.path.isdir(folder):
            parser.error(f"not a folder: {folder}")
    return 0 if compare(args.before, args.after, args.tolerance, varying_dir=args.varying, spread=args.spread) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
