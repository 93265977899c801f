#!/usr/bin/env python3
"""The by-hand stand-in cloud of docs/DEVELOPING.md, run as written there: its command starts the
stand-in, then `lumora-svc remote-config` against it must register the installation and fetch the
configuration. The recipe keeps its files in a folder of its own (nothing straight in the shared
temporary folder), and when the stand-in cannot start its wait ends at once with a message instead
of waiting forever. Only the lumora-svc path and COMMAND are filled in.

usage: readme_standin_check.py SOURCE_DIR LUMORA_SVC
"""
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time

DOC = os.path.join("docs", "DEVELOPING.md")


def code_span(text, pattern):
    for span in re.findall(r"`([^`]+)`", text):
        if re.search(pattern, span):
            return span
    sys.exit("%s: no command matching %r" % (DOC, pattern))


def run_shell(script, source, env, tmp, timeout):
    """The script's output and how long it took; its own process group, so that a stand-in left
    running ends with it."""
    with open(os.path.join(tmp, "output.txt"), "w+") as output:
        start = time.monotonic()
        shell = subprocess.Popen(["bash", "-c", script], cwd=source, env=env, stdout=output,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        try:
            shell.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            print("no end within %d s" % timeout)
        finally:
            try:
                os.killpg(shell.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            shell.wait()
        took = time.monotonic() - start
        output.seek(0)
        return output.read(), took


def main():
    source, svc = sys.argv[1], sys.argv[2]
    with open(os.path.join(source, DOC), encoding="utf-8") as f:
        doc = re.sub(r"\s+", " ", f.read())
    start = code_span(doc, r"cloud_standin\.py .*--port-file")
    command = code_span(doc, r"^LUMORA_CLOUD_URL=.*lumora-svc COMMAND$")
    fill = command.replace("build/tools/lumora-svc/lumora-svc", svc).replace("COMMAND", "remote-config")
    failures = []

    with tempfile.TemporaryDirectory() as tmp:
        home, shared = os.path.join(tmp, "home"), os.path.join(tmp, "shared-tmp")
        os.makedirs(home)
        os.makedirs(shared)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                   XDG_CACHE_HOME=home + "/.cache", LUMORA_SETTINGS_DIR=os.path.join(tmp, "settings"),
                   LUMORA_TOKEN_STORE_FILE=os.path.join(tmp, "tokens"), TMPDIR=shared)

        # As written: the stand-in answers, in a private folder of the temporary one.
        script = start + "\n" + fill + "\n"
        print(script)
        out, _ = run_shell(script, source, env, tmp, 120)
        print(out)
        lines = out.splitlines()
        if "requested register fetch" not in lines or "config_done 1" not in lines:
            failures.append("the recipe's remote configuration did not register and fetch")
        loose = [n for n in os.listdir(shared) if not os.path.isdir(os.path.join(shared, n))]
        folders = [os.path.join(shared, n) for n in os.listdir(shared) if os.path.isdir(os.path.join(shared, n))]
        if loose:
            failures.append("the recipe wrote %s straight into the temporary folder" % ", ".join(loose))
        elif len(folders) != 1:
            failures.append("the recipe kept its files in no folder of its own under $TMPDIR")
        elif stat.S_IMODE(os.stat(folders[0]).st_mode) & 0o077:
            failures.append("the recipe's folder is open to others")

        # A stand-in that cannot start: the wait ends with a message, not after its full bound.
        failing = os.path.join(tmp, "failing")
        os.makedirs(failing)
        with open(os.path.join(failing, "python3"), "w") as f:
            f.write("#!/bin/sh\necho 'cloud_standin: cannot listen' >&2\nexit 1\n")
        os.chmod(os.path.join(failing, "python3"), 0o755)
        env["PATH"] = failing + os.pathsep + env["PATH"]
        out, took = run_shell(start + "\n", source, env, tmp, 60)
        print(out)
        print("the failed start ended after %.1f s" % took)
        if "did not start" not in out or took > 10:
            failures.append("a stand-in that cannot start is not reported at once (%.1f s)" % took)

    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
