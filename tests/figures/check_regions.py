#!/usr/bin/env python3
"""Checks how scripts/bench-figures finds the marked regions it fills: each region is filled
alone, an empty one included, and the text between regions survives. A region left empty once
made the one before the next region's end swallow everything up to it.

    check_regions.py <source dir>
"""
import importlib.machinery
import importlib.util
import pathlib
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
root = pathlib.Path(sys.argv[1])
loader = importlib.machinery.SourceFileLoader("bench_figures", str(root / "scripts" / "bench-figures"))
module_spec = importlib.util.spec_from_loader("bench_figures", loader)
figures = importlib.util.module_from_spec(module_spec)
loader.exec_module(figures)

# name | text | the names found, in order | a line that must survive outside every region
CASES = [
    ("an empty region before a full one",
     "a\n<!-- figures:one -->\n<!-- /figures -->\nkept\n<!-- figures:two -->\nold\n<!-- /figures -->\n",
     ["one", "two"], "kept"),
    ("an indented region in a list",
     "- item\n  <!-- figures:one -->\n  old\n  <!-- /figures -->\nkept\n",
     ["one"], "kept"),
    ("an opening marker with no end swallows nothing",
     "<!-- figures:one -->\nkept\n<!-- figures:two -->\nold\n<!-- /figures -->\n",
     ["two"], "kept"),
    ("a marker named in prose is no region",
     "regions are marked `<!-- figures:NAME -->` in the text\nkept\n",
     [], "kept"),
]

failed = 0
for name, text, expected, kept in CASES:
    found = [m.group(2) for m in figures.MARKED.finditer(text)]
    filled = figures.MARKED.sub(lambda m: f"{m.group(1)}<!-- figures:{m.group(2)} -->\nNEW\n"
                                          f"{m.group(1)}<!-- /figures -->", text)
    ok = found == expected and kept in filled.split("\n") and "old" not in filled.split("\n")
    print(f"{'ok  ' if ok else 'FAIL'} {name}: found {found}")
    if not ok:
        print("    " + filled.replace("\n", "\n    "))
        failed = 1
sys.exit(failed)
