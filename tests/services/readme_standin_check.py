#!/usr/bin/env python3
"""The README's by-hand stand-in cloud, run as written there: its command starts the stand-in, then
`lumora-svc remote-config` against it must register the installation and fetch the configuration.
Only the /tmp paths (into a fresh folder) and the lumora-svc path and COMMAND are filled in.

usage: readme_standin_check.py SOURCE_DIR LUMORA_SVC
"""
import os
import re
import signal
import subprocess
import sys
import tempfile


def code_span(text, pattern):
    for span in re.findall(r"`([^`]+)`", text):
        if re.search(pattern, span):
            return span
    sys.exit("README.md: no command matching %r" % pattern)


def main():
    source, svc = sys.argv[1], sys.argv[2]
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = re.sub(r"\s+", " ", f.read())
    start = code_span(readme, r"cloud_standin\.py .*--port-file")
    command = code_span(readme, r"^LUMORA_CLOUD_URL=.*lumora-svc COMMAND$")

    with tempfile.TemporaryDirectory() as tmp:
        def fill(text):
            text = text.replace("/tmp/port", os.path.join(tmp, "port"))
            text = text.replace("/tmp/log.jsonl", os.path.join(tmp, "log.jsonl"))
            return text.replace("build/tools/lumora-svc/lumora-svc", svc).replace("COMMAND", "remote-config")

        home = os.path.join(tmp, "home")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                   XDG_CACHE_HOME=home + "/.cache", LUMORA_SETTINGS_DIR=os.path.join(tmp, "settings"),
                   LUMORA_TOKEN_STORE_FILE=os.path.join(tmp, "tokens"))
        os.makedirs(home)
        script = fill(start) + "\n" + fill(command) + "\n"
        print(script)
        # Output to a file, which the stand-in left running may hold open; its own process group,
        # so that the stand-in ends with it.
        with open(os.path.join(tmp, "output.txt"), "w+") as output:
            shell = subprocess.Popen(["bash", "-c", script], cwd=source, env=env, stdout=output,
                                     stderr=subprocess.STDOUT, start_new_session=True)
            try:
                shell.wait(timeout=120)
            except subprocess.TimeoutExpired:
                print("no answer within 120 s")
            finally:
                try:
                    os.killpg(shell.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                shell.wait()
            output.seek(0)
            out = output.read()
        print(out)
        lines = out.splitlines()
        if "requested register fetch" not in lines or "config_done 1" not in lines:
            print("FAIL: the recipe's remote configuration did not register and fetch")
            return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
