#!/usr/bin/python3
"""The folder include graph of the product code, checked against the drawing.

Every `#include "..."` line of a product source file that names another
product file makes an arrow from the including file's top folder to the
included file's top folder. The tool prints the arrows with the lines that
make them, the circles (strongly connected sets of folders), and the arrows
that run back up against the layer order drawn in docs/README.md ("Folders
and their directions"), each marked named or NOT NAMED after the README's
table of remaining cross-calls.

What counts:
- product folders: the top folders holding C/C++ sources, except tests,
  tools, benchmarks, platform (the SoC stand-ins: product code sees only
  their headers, which are not arrows), build trees and dot folders;
- an include resolves against the tree root, then against the including
  file's folder; one that resolves to neither (system, third-party and
  platform headers) makes no arrow;
- an arrow inside one top folder (misc/led -> misc/gpio) is not drawn.

Usage: tools/deps/deps.py [--root DIR] [--check] [--brief]
  --check  exit 1 when an arrow runs back up unnamed or a folder is missing
           from the layer list (what tests/test_source_tree.py asserts)
  --brief  arrows without their lines
"""
import argparse
import collections
import pathlib
import re
import sys

SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp")
NOT_PRODUCT = {"tests", "tools", "benchmarks", "platform", "build", "cmake", "scripts", "docs"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SECTION = "## Folders and their directions"
NAMED_ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|\s*`([^`]+)`\s*\|")


def product_folders(root):
    out = []
    for d in sorted(root.iterdir()):
        if not d.is_dir() or d.name.startswith(".") or d.name.startswith("build") or d.name in NOT_PRODUCT:
            continue
        if any(p.suffix in SOURCES for p in d.rglob("*") if p.is_file()):
            out.append(d.name)
    return out


def include_lines(root, folders):
    """(file, line, included file), paths relative to root."""
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                if (root / name).is_file():
                    target = pathlib.PurePosixPath(name).as_posix()
                elif (path.parent / name).is_file():
                    try:
                        target = (path.parent / name).resolve().relative_to(root.resolve()).as_posix()
                    except ValueError:  # outside the tree
                        continue
                else:
                    continue
                yield rel, n, target


def top(rel):
    return rel.split("/", 1)[0]


def arrows(root):
    """{(from folder, to folder): [(file, line, included file)]} between product folders."""
    folders = product_folders(root)
    out = collections.defaultdict(list)
    for rel, n, target in include_lines(root, folders):
        a, b = top(rel), top(target)
        if a != b and b in folders:
            out[(a, b)].append((rel, n, target))
    return dict(out)


def circles(edges):
    """Strongly connected sets of more than one folder (Tarjan), each sorted."""
    adj = collections.defaultdict(set)
    nodes = set()
    for a, b in edges:
        adj[a].add(b)
        nodes |= {a, b}
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(adj[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return sorted(found)


def drawing(readme):
    """(layers top to bottom, {(file, included file): reason}) from the README section."""
    text = readme.read_text()
    if SECTION not in text:
        return [], {}
    section = text.split(SECTION, 1)[1].split("\n## ", 1)[0]
    layers = []
    m = re.search(r"```layers\n(.*?)```", section, re.S)
    if m:
        for line in m.group(1).splitlines():
            word = line.split()[0] if line.split() else ""
            if word and not word.startswith("#"):
                layers.append(word.rstrip("/"))
    named = {}
    for line in section.splitlines():
        r = NAMED_ROW.match(line)
        if r:
            named[(r.group(1), r.group(2))] = line.split("|")[3].strip()
    return layers, named


def back_arrows(edges, layers):
    """[(from, to, lines)] of arrows from a lower folder to a higher one."""
    rank = {f: i for i, f in enumerate(layers)}
    out = []
    for (a, b), lines in sorted(edges.items()):
        if a in rank and b in rank and rank[a] > rank[b]:
            out.append((a, b, lines))
    return out


def check(root):
    """What the drawing does not cover: (unnamed back-arrow lines, folders missing
    from the layers, named rows that match no include any more)."""
    edges = arrows(root)
    layers, named = drawing(root / "docs" / "README.md")
    folders = {f for e in edges for f in e}
    missing = sorted(folders - set(layers))
    unnamed = []
    used = set()
    for _, _, lines in back_arrows(edges, layers):
        for rel, n, target in lines:
            if (rel, target) in named:
                used.add((rel, target))
            else:
                unnamed.append((rel, n, target))
    stale = sorted(set(named) - used)
    return unnamed, missing, stale


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--root", default=str(pathlib.Path(__file__).resolve().parent.parent.parent))
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--brief", action="store_true")
    args = ap.parse_args(argv)
    root = pathlib.Path(args.root).resolve()
    edges = arrows(root)
    layers, named = drawing(root / "docs" / "README.md")

    print(f"arrows ({len(edges)}):")
    for (a, b), lines in sorted(edges.items()):
        print(f"  {a} -> {b} ({len(lines)})")
        if not args.brief:
            for rel, n, target in lines:
                print(f"      {rel}:{n} -> {target}")

    found = circles(edges)
    print(f"circles ({len(found)}):")
    for group in found:
        inside = {rel for (a, b), lines in edges.items() if a in group and b in group for rel, _, _ in lines}
        print(f"  {' '.join(group)} ({len(inside)} files make its arrows)")

    unnamed, missing, stale = check(root)
    backs = back_arrows(edges, layers)
    print(f"running back up ({len(backs)}):" if layers else "running back up: no layer list in docs/README.md")
    for a, b, lines in backs:
        print(f"  {a} -> {b}")
        for rel, n, target in lines:
            mark = "named" if (rel, target) in named else "NOT NAMED"
            print(f"      {rel}:{n} -> {target}  [{mark}]")
    for f in missing:
        print(f"folder {f} is not in the layer list of docs/README.md")
    for rel, target in stale:
        print(f"named in docs/README.md but no longer included: {rel} -> {target}")
    if args.check and (unnamed or missing or not layers):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
