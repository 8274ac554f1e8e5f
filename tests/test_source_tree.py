"""Rules that hold across the whole source tree."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ("*.c", "*.cc", "*.cpp", "*.h", "*.hpp")


def test_no_descriptor_is_put_in_an_fd_set():
    # An fd_set holds descriptors below 1024 only; a process with many open
    # files gets higher numbers, and FD_SET then writes past the set.
    # Every wait on a descriptor uses poll.
    word = re.compile(r"\bFD_(SET|ISSET)\b")
    hits = []
    for pattern in SOURCES:
        for path in ROOT.rglob(pattern):
            rel = path.relative_to(ROOT)
            if rel.parts[0] in ("build", ".git"):
                continue
            for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                if word.search(line):
                    hits.append(f"{rel}:{n}: {line.strip()}")
    assert not hits, "\n".join(hits)


def load_deps():
    """The include-graph tool of tools/deps, imported from its folder."""
    import importlib
    import sys

    folder = str(ROOT / "tools" / "deps")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module("deps")


def test_folder_includes_follow_the_drawing():
    # docs/README.md draws the folders top to bottom; an include that runs
    # back up (and so may close a circle) needs its row there, and a row
    # whose include is gone is taken out, so that the drawing stays true.
    unnamed, missing, stale = load_deps().check(ROOT)
    lines = [f"{rel}:{n} includes {target}: runs back up, not named in docs/README.md" for rel, n, target in unnamed]
    lines += [f"folder {f} is not in the layer list of docs/README.md" for f in missing]
    lines += [f"docs/README.md names {rel} -> {target}, which is no longer included" for rel, target in stale]
    assert not lines, "\n".join(lines + ["(tools/deps/deps.py prints the whole graph)"])


def test_the_include_graph_tool_sees_circles_and_unnamed_arrows(tmp_path):
    deps = load_deps()
    files = {
        "top/a.cpp": '#include "top/a.h"\n#include "low/b.h"\n',
        "top/a.h": "",
        # found next to the including file as well as from the root
        "low/b.h": '#include "c.h"\n',
        "low/c.h": '#include "top/a.h"\n',
        "low/d.cpp": '#include <vector>\n#include "ss_mpi_sys.h"\n',  # outside the product: no arrow
        "tests/t.cpp": '#include "top/a.h"\n#include "low/b.h"\n',  # not product code
        "docs/README.md": "## Folders and their directions\n\n```layers\ntop\nlow\n```\n",
    }
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)

    edges = deps.arrows(tmp_path)
    assert {k: [(f, n) for f, n, _ in v] for k, v in edges.items()} == {
        ("top", "low"): [("top/a.cpp", 2)],
        ("low", "top"): [("low/c.h", 1)],
    }
    assert deps.circles(edges) == [["low", "top"]]
    assert deps.check(tmp_path) == ([("low/c.h", 1, "top/a.h")], [], [])

    readme = tmp_path / "docs" / "README.md"
    readme.write_text(readme.read_text() + "\n| `low/c.h` | `top/a.h` | why |\n| `low/b.h` | `top/a.h` | gone |\n")
    assert deps.check(tmp_path) == ([], [], [("low/b.h", "top/a.h")])
    assert deps.main(["--root", str(tmp_path), "--check"]) == 0

    readme.write_text("## Folders and their directions\n\n```layers\ntop\n```\n")
    assert deps.check(tmp_path)[1] == ["low"]
    assert deps.main(["--root", str(tmp_path), "--check"]) == 1
