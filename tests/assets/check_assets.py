#!/usr/bin/env python3
"""Checks the generated files the repository carries: each generator, run again into OUT_DIR,
writes the committed file byte for byte, and the few header facts the program relies on hold.
Each generator's --help prints its usage and writes nothing.

Exit status 0 when every check passes, 1 otherwise; each difference is printed.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys


def gif_facts(data):
    width, height, packed, background, aspect = struct.unpack_from("<HHBBB", data, 6)
    # A colour table of 2^(n + 1) entries, n in the packed field's low three bits.
    colours = 2 ** ((packed & 7) + 1) if packed & 0x80 else 0
    facts = {"signature": data[:6], "size": (width, height), "packed": packed,
             "colour resolution bits": (packed >> 4 & 7) + 1, "sorted": bool(packed & 8),
             "global colours": colours, "background": background, "aspect": aspect,
             "blocks": [], "file size": len(data)}
    # What follows the global table, in order: images, extensions (each named by its label),
    # the trailer, and anything else that is no GIF block. The first image's facts are kept.
    pos = 13 + 3 * colours
    try:
        while pos < len(data) and (not facts["blocks"] or facts["blocks"][-1] != "trailer"):
            introducer = data[pos]
            if introducer == 0x2C:
                left, top, w, h, local = struct.unpack_from("<HHHHB", data, pos + 1)
                pos += 10 + (3 * 2 ** ((local & 7) + 1) if local & 0x80 else 0)
                min_code, (sizes, pos) = data[pos], sub_blocks(data, pos + 1)
                if "image" not in facts["blocks"]:
                    facts.update({"image at": (left, top), "image size": (w, h),
                                  "local table": bool(local & 0x80),
                                  "interlaced": bool(local & 0x40),
                                  "LZW minimum code size": min_code,
                                  "data sub-blocks": len(sizes), "sub-block sizes": runs(sizes),
                                  "image data bytes": sum(sizes)})
                facts["blocks"].append("image")
            elif introducer == 0x21:
                facts["blocks"].append(f"extension {data[pos + 1]:#04x}")
                _, pos = sub_blocks(data, pos + 2)
            elif introducer == 0x3B:
                facts["blocks"].append("trailer")
                pos += 1
            else:
                facts["blocks"].append(f"byte {introducer:#04x} at {pos}")
                break
    except (IndexError, struct.error):
        facts["blocks"].append("truncated")
    return facts


def sub_blocks(data, pos):
    """The sizes of the data sub-blocks from POS up to their zero terminator, and the position
    after it."""
    sizes = []
    while data[pos]:
        sizes.append(data[pos])
        pos += 1 + data[pos]
        if pos >= len(data):
            raise IndexError(pos)
    return sizes, pos + 1


def runs(values):
    """VALUES as (value, how many in a row) pairs: [255, 255, 220] is [(255, 2), (220, 1)]."""
    pairs = []
    for value in values:
        if pairs and pairs[-1][0] == value:
            pairs[-1] = (value, pairs[-1][1] + 1)
        else:
            pairs.append((value, 1))
    return pairs


def ico_facts(data):
    kind, count = struct.unpack_from("<HH", data, 2)
    width, height, colours = struct.unpack_from("<BBB", data, 6)
    return {"kind": kind, "images": count, "size": (width, height), "colours": colours}


def bmp_facts(data):
    width, height, _planes, bits = struct.unpack_from("<iiHH", data, 18)
    return {"signature": data[:2], "size": (width, height), "colours": 2 ** bits}


# Generator, its outputs (committed path, file name it is written to here), and the header
# facts of the first output.
ASSETS = [
    ("mmtimer/make_bitmap.py", [("mmtimer/TMMTIMER.bmp", "TMMTIMER.bmp")], bmp_facts,
     {"signature": b"BM", "size": (24, 24), "colours": 16}),
    ("app/resources/make_picture.py", [("app/resources/picture.gif", "picture.gif")], gif_facts,
     {"signature": b"GIF87a", "size": (400, 400), "packed": 0xF7, "colour resolution bits": 8,
      "sorted": False, "global colours": 256, "background": 0, "aspect": 49,
      "blocks": ["image", "trailer"], "image at": (0, 0), "image size": (400, 400),
      "local table": False, "interlaced": False, "LZW minimum code size": 8,
      # What Pillow's LZW makes of this illustration; any change to the pixels moves them.
      "data sub-blocks": 56, "sub-block sizes": [(255, 55), (144, 1)], "image data bytes": 14169,
      "file size": 15019}),
    ("app/resources/make_icon.py",
     [("app/resources/MAINICON.ico", "MAINICON.ico"),
      ("app/resources/mmtimer-demo.png", "mmtimer-demo.png")], ico_facts,
     {"kind": 1, "images": 1, "size": (32, 32), "colours": 16}),
]


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def help_writes_nothing(script, folder):
    """Runs a copy of SCRIPT with --help in an empty FOLDER, where its default outputs go too;
    returns what went wrong, or None."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    copy = shutil.copy(script, folder)
    run = subprocess.run([sys.executable, copy, "--help"], cwd=folder, capture_output=True,
                         text=True)
    if run.returncode != 0:
        return f"exited with {run.returncode}:\n{run.stderr}"
    if not run.stdout.startswith("usage:"):
        return f"printed no usage:\n{run.stdout}"
    written = sorted(set(os.listdir(folder)) - {os.path.basename(script)})
    return f"wrote {written}" if written else None


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", metavar="SOURCE_DIR", help="the repository's root")
    parser.add_argument("out", metavar="OUT_DIR",
                        help="where the generators write their files again (created)")
    args = parser.parse_args()
    source, out = args.source, args.out
    os.makedirs(out, exist_ok=True)
    passed = failed = 0

    def report(ok, text):
        nonlocal passed, failed
        print(("ok   " if ok else "FAIL ") + text)
        passed, failed = passed + ok, failed + (not ok)

    for script, outputs, facts_of, expected in ASSETS:
        written = [os.path.join(out, name) for _, name in outputs]
        run = subprocess.run([sys.executable, os.path.join(source, script)] + written,
                             capture_output=True, text=True)
        if run.returncode != 0:
            report(False, f"{script} exited with {run.returncode}:\n{run.stderr}")
        else:
            for (committed, _), fresh in zip(outputs, written):
                with open(os.path.join(source, committed), "rb") as f:
                    kept = f.read()
                with open(fresh, "rb") as f:
                    made = f.read()
                report(kept == made,
                       f"{committed} is what {script} writes" if kept == made else
                       f"{committed} ({len(kept)} bytes) differs from what {script} writes "
                       f"({fresh}, {len(made)} bytes) from byte {first_difference(kept, made)} "
                       f"on: run the script and commit what it writes")
        with open(os.path.join(source, outputs[0][0]), "rb") as f:
            facts = facts_of(f.read())
        fault = help_writes_nothing(os.path.join(source, script),
                                    os.path.join(out, "help", os.path.basename(script)))
        report(fault is None, f"{script} --help prints its usage and writes nothing"
               + ("" if fault is None else f": it {fault}"))
        wrong = [f"{key}: {facts.get(key)!r}, expected {expected.get(key)!r}"
                 for key in sorted(set(facts) | set(expected))
                 if facts.get(key) != expected.get(key)]
        report(not wrong, f"{outputs[0][0]}: " + (f"{facts}" if not wrong else
                                                 "header facts differ:\n  " + "\n  ".join(wrong)))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
