#!/usr/bin/env python3
"""check-links.py PROJECT: every relative link and image of the project's
documents (the Markdown files outside build folders) names a file or folder
that exists, and every #anchor one of the target's headings."""
import os
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)|<img [^>]*src=\"([^\"]+)\"")
FENCE = re.compile(r"^```")


def anchors(path):
    """GitHub's anchors of a Markdown file's headings."""
    found = set()
    inside = False
    for line in open(path, encoding="utf-8"):
        if FENCE.match(line):
            inside = not inside
        elif not inside and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def main():
    project = os.path.abspath(sys.argv[1])
    documents = []
    for base, folders, files in os.walk(project):
        folders[:] = [f for f in folders if not f.startswith((".", "build")) and f != "node_modules"]
        documents += [os.path.join(base, f) for f in files if f.endswith(".md")]
    broken = []
    for document in sorted(documents):
        inside = False
        for number, line in enumerate(open(document, encoding="utf-8"), 1):
            if FENCE.match(line):
                inside = not inside
                continue
            if inside:
                continue
            for match in LINK.finditer(line):
                target = match.group(1) or match.group(2)
                if re.match(r"[a-z]+:", target):
                    continue  # https:, mailto:
                path, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
                where = f"{os.path.relpath(document, project)}:{number}"
                if not os.path.exists(resolved):
                    broken.append(f"{where}: {target}: no such file")
                elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                    broken.append(f"{where}: {target}: no such heading")
    for line in broken:
        print(line)
    print(f"{len(documents)} documents, {len(broken)} broken links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
