#!/usr/bin/env python3
"""The Windows mmtimer-demo under Wine on an X display, driven from the build machine: it opens
its window, ticks, stops on "중지" (the count stands still and the button changes, to "계속"),
and ends with status 0 when "나가기" is clicked. Screenshots of the running and the stopped
window are kept beside the test for a person to look at.

    demo_display_wine.py COMMAND...   (the program with what starts it, e.g. run-under-wine)

Uses the display in DISPLAY (ctest runs it under `xvfb-run -a`, a fresh Xvfb). Needs xdotool,
xwininfo and ImageMagick's import."""
import os
import re
import subprocess
import sys
import time

TITLE = "MMTimer Test"
CLIENT_SIZE = (861, 559)
# Bounds of waits for the program, generous: Wine makes its prefix on the first run.
WAIT_S = 120
# In the client area: where LblTest shows the count, and the two buttons (61 x 29).
LABEL = "120x16+16+96"
PAUSE = (100, 112)
CLOSE = (168, 112)
BUTTON = (61, 29)
PERIOD_S = 0.5


def run(*args):
    return subprocess.run(args, capture_output=True, timeout=30)


def wait_for(what, condition, bound=WAIT_S):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    sys.exit(f"FAIL: {what} within {bound} s")


def find_window():
    ids = run("xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$").stdout.split()
    return ids[0].decode() if ids else None


def window_geometry(window):
    text = run("xwininfo", "-id", window).stdout.decode()
    field = lambda name: int(re.search(rf"{name}:\s*(-?\d+)", text).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y")), (
        field("Width"), field("Height"))


def capture(window, crop):
    return run("import", "-silent", "-window", window, "-crop", crop, "+repage", "gray:-").stdout


def click(origin, at):
    x, y = origin[0] + at[0] + BUTTON[0] // 2, origin[1] + at[1] + BUTTON[1] // 2
    # --sync returns once the pointer is there, so the click cannot land where it was.
    if run("xdotool", "mousemove", "--sync", str(x), str(y)).returncode != 0:
        sys.exit("FAIL: the pointer could not be moved")
    if run("xdotool", "click", "1").returncode != 0:
        sys.exit("FAIL: the click failed")


def screenshot(name):
    path = os.path.abspath(name)
    if run("import", "-silent", "-window", "root", path).returncode == 0:
        print(f"screenshot: {path}")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if not os.environ.get("DISPLAY"):
        print("SKIP: no DISPLAY (ctest runs this under xvfb-run, which sets one)")
        return 77
    demo = subprocess.Popen(sys.argv[1:])
    try:
        window = wait_for(f'a window titled "{TITLE}"', find_window)
        origin, size = window_geometry(window)
        if size != CLIENT_SIZE:
            sys.exit(f"FAIL: the window is {size}, not {CLIENT_SIZE}")

        # The count changes as the timer ticks, every 500 ms: two changes.
        shown = [capture(window, LABEL)]

        def changed():
            now = capture(window, LABEL)
            if now and now != shown[-1]:
                shown.append(now)
            return len(shown) > 2

        wait_for("two changes of the count", changed)
        screenshot("mmtimer-demo-display.png")

        button = capture(window, f"{BUTTON[0]}x{BUTTON[1]}+{PAUSE[0]}+{PAUSE[1]}")
        click(origin, PAUSE)
        wait_for("a new caption on the pause button", lambda: capture(
            window, f"{BUTTON[0]}x{BUTTON[1]}+{PAUSE[0]}+{PAUSE[1]}") not in (b"", button))
        # Stopped: over four periods the count stays as it is.
        stopped = capture(window, LABEL)
        deadline = time.monotonic() + 4 * PERIOD_S
        while time.monotonic() < deadline:
            if capture(window, LABEL) != stopped:
                sys.exit('FAIL: the count went on after "중지"')
            time.sleep(0.1)
        screenshot("mmtimer-demo-display-stopped.png")

        click(origin, CLOSE)
        try:
            status = demo.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            sys.exit('FAIL: the program did not end after "나가기"')
        if status != 0:
            sys.exit(f"FAIL: the program ended with status {status}, not 0")
        print("PASS: opened, ticked, stopped, and ended with status 0")
        return 0
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()


if __name__ == "__main__":
    sys.exit(main())
