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
    width, height, packed = struct.unpack_from("<HHB", data, 6)
    # A global colour table of 2^(n + 1) entries, n in the packed field's low three bits.
    colours = 2 ** ((packed & 7) + 1) if packed & 0x80 else 0
    return {"signature": data[:6], "size": (width, height), "global colours": colours}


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
     {"signature": b"GIF87a", "size": (400, 400), "global colours": 256}),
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
        report(facts == expected, f"{outputs[0][0]}: {facts}"
               + ("" if facts == expected else f", expected {expected}"))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
