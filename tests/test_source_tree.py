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
