#!/usr/bin/env python3
"""Checks that the documentation's references resolve: every relative link and #anchor in
README.md and docs/**/*.md names a file of the tree (and a heading of it), every manual page
a manual page names exists, and every document a manual page names under the package's doc
folder is one the build installs there (README.md and docs/**/*.md, gzipped, in the same layout).

    tests/docs/check_links.py [REPO]      exit status 0: all resolve; 1: each broken one is listed
"""
import re
import sys
from pathlib import Path

DOC_DIR = "/usr/share/doc/qovamp-moh/"
LINK = re.compile(r"(?<!!)\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^(```|~~~)")


def prose_lines(text):
    """The lines outside fenced code blocks and indented code (where brackets are no links)."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line.lstrip()):
            fenced = not fenced
            continue
        if fenced or line.startswith("    ") or line.startswith("\t"):
            continue
        yield number, re.sub(r"`[^`]*`", "", line)  # code spans hold no links either


def slug(heading):
    """GitHub's anchor of a heading: lower case, punctuation dropped, blanks as hyphens."""
    text = re.sub(r"`([^`]*)`", r"\1", heading.strip()).lower()
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        fenced = False
        for line in path.read_text(encoding="utf-8").split("\n"):
            if FENCE.match(line.lstrip()):
                fenced = not fenced
                continue
            match = None if fenced else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if match:
                base = slug(match.group(1))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def check_markdown(repo, doc, problems):
    for number, line in prose_lines(doc.read_text(encoding="utf-8")):
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto:
                continue
            where = f"{doc.relative_to(repo)}:{number}: {target}"
            path_part, _, anchor = target.partition("#")
            path = (doc.parent / path_part).resolve() if path_part else doc
            if not path.exists():
                problems.append(f"{where}: no such file")
                continue
            if repo not in path.parents and path != repo:
                problems.append(f"{where}: outside the tree")
                continue
            if anchor:
                if path.suffix != ".md":
                    problems.append(f"{where}: an anchor into a file that is not Markdown")
                elif anchor not in anchors(path):
                    problems.append(f"{where}: no heading with that anchor")


def check_man_page(repo, page, pages, installed, problems):
    text = page.read_text(encoding="utf-8").replace("\\-", "-")
    for number, line in enumerate(text.split("\n"), 1):
        where = f"{page.relative_to(repo)}:{number}"
        for name in re.findall(re.escape(DOC_DIR) + r"([^\s\"]+\.md(?:\.gz)?)\b", line):
            if not name.endswith(".gz") or name[:-3] not in installed:
                problems.append(f"{where}: {DOC_DIR}{name}: not a document the build installs "
                                f"(those are {', '.join(sorted(n + '.gz' for n in installed))})")
        match = re.match(r"^\.BR\s+(\S+)\s+\((\d)\)", line)
        if match and match.group(1) in pages and match.group(2) != pages[match.group(1)]:
            problems.append(f"{where}: {match.group(1)}({match.group(2)}): the page is of section "
                            f"{pages[match.group(1)]}")


def main():
    repo = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]).resolve()
    docs = [repo / "README.md"] + sorted((repo / "docs").rglob("*.md"))
    man_pages = [repo / "dist/qovampctl.1"] + sorted((repo / "dist/man").glob("*.[1-8]"))
    # The build installs README.md and docs/**/*.md under the doc folder, each in its own place.
    installed = {str(doc.relative_to(repo)) for doc in docs}
    pages = {page.stem: page.suffix[1:] for page in man_pages}
    problems = []
    for doc in docs:
        check_markdown(repo, doc, problems)
    for page in man_pages:
        check_man_page(repo, page, pages, installed, problems)
    for problem in problems:
        print(f"BROKEN: {problem}")
    print(f"{len(docs)} documents and {len(man_pages)} manual pages checked, "
          f"{len(problems)} broken reference(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
