#!/usr/bin/python3
"""The README and the documents under docs/ point at what exists: every link (and its heading)
resolves, every path of the repository they name is there, and every script they run as
`path/to/script` can be run so: executable, with an interpreter that exists, the system's Python
for a script that needs numpy, scipy, soundfile or PIL (the python3 first on PATH may lack them).

usage: docs_check.py SOURCE_DIR
"""
import glob
import os
import re
import shutil
import stat
import sys

FOLDERS = "scripts|bench|tests|tools|docs|resources|cmake|ui|services|plugin|vocoder"
PATH = re.compile(r"(?<![\w/.~$-])((?:%s)/[\w./@+-]*[\w@+-])" % FOLDERS)
# A script run with arguments at a command's start: a span's or line's beginning, or after ; && ||
# | or $( (a path alone is named, not run).
COMMAND = re.compile(r"(?:^|[;&|(]\s*)((?:%s)/[\w./-]+\.(?:py|sh))(?=\s+\S)" % FOLDERS, re.M)
LINK = re.compile(r"\]\(([^)\s]+)\)")
NEEDS_SYSTEM_PYTHON = re.compile(r"^\s*(?:import|from)\s+(?:numpy|scipy|soundfile|PIL)\b", re.M)


def slug(heading):
    """A heading's anchor as the Markdown renderers make it."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    return re.sub(r"\s", "-", re.sub(r"[^\w\s-]", "", text))


def anchors(path):
    with open(path, encoding="utf-8") as f:
        return {slug(m) for m in re.findall(r"^#+\s+(.*)$", f.read(), re.M)}


def code(text):
    """The text inside code spans and indented or fenced blocks."""
    spans = re.findall(r"`([^`]+)`", text)
    blocks = re.findall(r"^(?: {4}|\t)(.*)$", text, re.M)
    return spans + blocks


def runnable(root, rel):
    """Why the script cannot run as path/to/script, or None."""
    path = os.path.join(root, rel)
    if not os.stat(path).st_mode & stat.S_IXUSR:
        return "not executable"
    with open(path, encoding="utf-8") as f:
        text = f.read()
    first = text.splitlines()[0] if text else ""
    if not first.startswith("#!"):
        return "no #! line"
    words = first[2:].split()
    interpreter = shutil.which(words[1]) if os.path.basename(words[0]) == "env" and len(words) > 1 else words[0]
    if not interpreter or not os.access(interpreter, os.X_OK):
        return "its interpreter %s is not there" % first[2:]
    if rel.endswith(".py") and NEEDS_SYSTEM_PYTHON.search(text) and words[0] != "/usr/bin/python3":
        return "it needs numpy, scipy, soundfile or PIL but names %s" % first[2:]
    return None


def main():
    root = os.path.abspath(sys.argv[1])
    docs = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "**", "*.md"), recursive=True))
    problems = []
    for doc in docs:
        rel_doc = os.path.relpath(doc, root)
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue
            file, _, anchor = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(doc), file)) if file else doc
            if not os.path.exists(path):
                problems.append("%s: link to %s, which is not there" % (rel_doc, target))
            elif anchor and path.endswith(".md") and anchor not in anchors(path):
                problems.append("%s: link to %s, a heading that is not there" % (rel_doc, target))
        flat = [re.sub(r"\s+", " ", c) for c in code(text)]
        for span in flat:
            for rel in PATH.findall(span):
                # Placeholders (OLD/…, UID.json) and globs name no one file.
                if re.search(r"[A-Z]{3,}|[*{]", rel) or os.path.exists(os.path.join(root, rel)):
                    continue
                problems.append("%s: %s is not in the repository" % (rel_doc, rel))
            for rel in COMMAND.findall(span):
                if os.path.exists(os.path.join(root, rel)):
                    why = runnable(root, rel)
                    if why:
                        problems.append("%s runs %s, which cannot run so: %s" % (rel_doc, rel, why))
    for p in sorted(set(problems)):
        print("FAIL " + p)
    print("%d documents, %s" % (len(docs), "%d problem(s)" % len(set(problems)) if problems else "every link, path and command holds"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
