#!/usr/bin/env python3
"""Checks that the documentation names only what exists.

In README.md and every Markdown file under docs/:
  - a relative link leads to a file or folder of the repository, and its
    anchor (#...) to a heading of the Markdown file it leads to (an anchor of
    its own file when the link is only "#...");
  - a repository path (a word that starts with src/, tests/, bench/, fuzz/,
    cmake/, scripts/, docs/ or .ci/, in prose, code or a layout) names a file
    or folder that exists;
  - a file name with one of the repository's own suffixes (.cpp, .h, .sh,
    .py, .cmake, .in, .md) names a file that exists somewhere in the
    repository;
  - a name of the code in backticks (`PipeConnection::advance`,
    `kEchoLimit`, `checkStartPaths`: a constant, a name with a capital inside
    it, or one with ::) occurs in the sources, every part of it;
  - every file under docs/ is linked from the README or from another file.
Links to other sites are not followed: the check needs no network.

  scripts/check-docs.py [--root <repository>]

Prints one line for each fault, "<file>:<line>: <what is wrong>", and exits 1
when there is any, 0 when there is none.
"""

import argparse
import bisect
import os
import re
import sys

# The folders of the repository whose paths the documents may name. build/ is
# left out: its files exist only after a build.
REPOSITORY_FOLDERS = ("src/", "tests/", "bench/", "fuzz/", "cmake/", "scripts/", "docs/", ".ci/")
OWN_SUFFIXES = (".cpp", ".h", ".sh", ".py", ".cmake", ".in", ".md")
IGNORED_FOLDERS = {".git", "build"}
CODE_FOLDERS = ("src", "tests", "bench", "fuzz")
CODE_SUFFIXES = (".cpp", ".h")
# Names that the documents' own examples make up, for code a client writes:
# they are in none of our sources.
EXAMPLE_NAMES = {"serverPid"}

LINK = re.compile(r"\[(?:[^\]\\\n]|\\.|\n(?!\s*\n))*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")
# Text that cannot be a file name of its own: a word is cut at these.
WORD_BREAK = re.compile(r"[\s()\[\]{}<>,;\"`|=]+")
BARE_FILE_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.+-]*")
CODE_NAME = re.compile(r"(?:[A-Za-z_]\w*::)*[A-Za-z_]\w*")
LOOKS_LIKE_CODE = re.compile(r"::|^k[A-Z]|[a-z][A-Z]")


def heading_anchor(text):
    """The anchor a heading gets where Markdown is shown: lower case, inline
    code and punctuation dropped (hyphens and underscores kept), blanks
    turned into hyphens."""
    text = CODE_SPAN.sub(lambda match: match.group(2), text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    text = "".join(ch for ch in text if ch.isalnum() or ch in " -_")
    return text.replace(" ", "-")


def read_lines(path):
    with open(path, encoding="utf-8") as stream:
        return stream.read().split("\n")


def prose_lines(lines):
    """Each line's number, its text, and whether it lies in a fenced block."""
    in_fence = False
    for number, line in enumerate(lines, start=1):
        if FENCE.match(line):
            in_fence = not in_fence
            yield number, line, True
            continue
        yield number, line, in_fence


def anchors_of(path):
    found = set()
    seen = {}
    for _, line, in_fence in prose_lines(read_lines(path)):
        match = None if in_fence else HEADING.match(line)
        if not match:
            continue
        anchor = heading_anchor(match.group(2))
        # A repeated heading gets -1, -2, ... after its anchor.
        count = seen.get(anchor, 0)
        seen[anchor] = count + 1
        found.add(anchor if count == 0 else f"{anchor}-{count}")
    return found


def is_external(target):
    return re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target) is not None


class Checker:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.faults = []
        self.file_names = set()
        for folder, subfolders, files in os.walk(self.root):
            subfolders[:] = [name for name in subfolders if name not in IGNORED_FOLDERS]
            self.file_names.update(files)
        self.anchor_cache = {}
        self.linked = set()
        self.code_words = set()
        for top in CODE_FOLDERS:
            for folder, _, files in os.walk(os.path.join(self.root, top)):
                for name in files:
                    if name.endswith(CODE_SUFFIXES):
                        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as stream:
                            self.code_words.update(re.findall(r"\w+", stream.read()))

    def fault(self, document, number, text):
        self.faults.append(f"{os.path.relpath(document, self.root)}:{number}: {text}")

    def inside_repository(self, path):
        return os.path.commonpath([self.root, os.path.realpath(path)]) == self.root

    def check_link(self, document, number, target):
        if is_external(target):
            return
        path_part, _, anchor = target.partition("#")
        destination = document if not path_part else os.path.normpath(
            os.path.join(os.path.dirname(document), path_part))
        if path_part.startswith("/") or not self.inside_repository(destination):
            self.fault(document, number, f"link to {target}: leads out of the repository")
            return
        if not os.path.exists(destination):
            self.fault(document, number, f"link to {target}: no such file or folder")
            return
        self.linked.add(os.path.realpath(destination))
        if not anchor:
            return
        if not destination.endswith(".md") or os.path.isdir(destination):
            self.fault(document, number, f"link to {target}: an anchor in a file that is not Markdown")
            return
        if destination not in self.anchor_cache:
            self.anchor_cache[destination] = anchors_of(destination)
        if anchor not in self.anchor_cache[destination]:
            self.fault(document, number,
                       f"link to {target}: no heading #{anchor} in {os.path.relpath(destination, self.root)}")

    def check_word(self, document, number, word):
        if "://" in word or "<" in word or "*" in word or "..." in word or "$" in word:
            return
        word = word.removeprefix("./")
        # A source position ("main_win.cpp:50"), a possessive, closing punctuation.
        word = re.sub(r":\d+$", "", word)
        word = re.sub(r"'s$", "", word)
        word = word.rstrip(".:'!?")
        if word.startswith(REPOSITORY_FOLDERS):
            if not os.path.exists(os.path.join(self.root, word)):
                self.fault(document, number, f"{word}: no such file or folder in the repository")
            return
        if "/" in word or "\\" in word:
            return
        if word.endswith(OWN_SUFFIXES) and BARE_FILE_NAME.fullmatch(word):
            if word not in self.file_names:
                self.fault(document, number, f"{word}: no file of that name in the repository")

    def check_code_name(self, document, number, span):
        name = span.removesuffix("()")
        if not CODE_NAME.fullmatch(name) or not LOOKS_LIKE_CODE.search(name) or name in EXAMPLE_NAMES:
            return
        if any(part not in self.code_words for part in name.split("::")):
            self.fault(document, number, f"`{span}`: no such name in the code")

    def check_document(self, document):
        lines = read_lines(document)
        faults_before = len(self.faults)
        # The text outside code, the same length line for line: links are
        # Markdown only there, and a link's text may go on over lines.
        prose = []
        for number, line, in_fence in prose_lines(lines):
            if in_fence:
                prose.append(" " * len(line))
                continue
            prose.append(CODE_SPAN.sub(lambda match: " " * len(match.group(0)), line))
            for span in CODE_SPAN.finditer(line):
                self.check_code_name(document, number, span.group(2).strip())
        text = "\n".join(prose)
        line_starts = [0]
        for line in prose:
            line_starts.append(line_starts[-1] + len(line) + 1)
        targets = []  # (line index, start, end) of each link's target
        for match in LINK.finditer(text):
            index = bisect.bisect_right(line_starts, match.start(1)) - 1
            targets.append((index, match.start(1) - line_starts[index], match.end(1) - line_starts[index]))
        for index, line in enumerate(prose):
            definition = REFERENCE_DEFINITION.match(line)
            if definition:
                targets.append((index, *definition.span(1)))
        # A link's target is checked as a link, not once more as a word.
        words = list(lines)
        for index, start, end in targets:
            self.check_link(document, index + 1, lines[index][start:end])
            words[index] = words[index][:start] + " " * (end - start) + words[index][end:]
        for number, line in enumerate(words, start=1):
            for word in WORD_BREAK.split(line):
                if word:
                    self.check_word(document, number, word)
        # In the order of the lines; on one line: code names, links, words.
        found = self.faults[faults_before:]
        found.sort(key=lambda fault: int(fault.split(":")[1]))
        self.faults[faults_before:] = found

    def documents(self):
        found = [os.path.join(self.root, "README.md")]
        docs = os.path.join(self.root, "docs")
        for folder, _, files in os.walk(docs):
            found.extend(os.path.join(folder, name) for name in sorted(files) if name.endswith(".md"))
        return sorted(found)

    def check_every_document_linked(self, documents):
        readme = os.path.realpath(os.path.join(self.root, "README.md"))
        for document in documents:
            if os.path.realpath(document) != readme and os.path.realpath(document) not in self.linked:
                self.fault(document, 1, "no other document links to this one")

    def run(self):
        documents = self.documents()
        for document in documents:
            if not os.path.isfile(document):
                self.fault(document, 0, "missing")
                continue
            self.check_document(document)
        # Linked from a document at all is enough: the documents are few,
        # and each is listed in the README.
        self.check_every_document_linked(documents)
        return self.faults


def main():
    parser = argparse.ArgumentParser(description="Checks the documentation's links and file names.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    arguments = parser.parse_args()
    faults = Checker(arguments.root).run()
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-docs: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
