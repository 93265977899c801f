#!/usr/bin/env python3
"""The Standalone without a usable display: with DISPLAY unset, and with DISPLAY naming a display
that no server answers, it says that it needs a display and ends with an error of its own (an
exit code above 0), not by a signal and not by hanging.

usage: standalone_display_check.py STANDALONE
"""
import os
import subprocess
import sys
import tempfile


def free_display():
    """A display number no X server on this machine answers."""
    for n in range(97, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise RuntimeError("no free display number")


def main():
    app = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="lumora-standalone-") as home:
        for display in (None, free_display()):
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), LUMORA_ANALYTICS="0")
            if display:
                env["DISPLAY"] = display
            where = f"DISPLAY {display}" if display else "DISPLAY unset"
            try:
                done = subprocess.run([app], env=env, capture_output=True, text=True, timeout=60)
            except subprocess.TimeoutExpired:
                print(f"FAIL {where}: still running after 60 s")
                failures += 1
                continue
            said = done.stderr.strip()
            ok = done.returncode > 0 and "needs a display" in said
            ended = (f"killed by signal {-done.returncode}" if done.returncode < 0
                     else f"exit code {done.returncode}")
            print(f"{'ok  ' if ok else 'FAIL'} {where}: {ended}, said {said[-300:]!r}")
            failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
