#!/usr/bin/python3
"""Checks that includes between our own folders run one way, from the ground up:

  base -> platform -> delivery (socketclients) -> domain (modules/*) -> transports (routers,
  socketserver, main.cpp)

A file may include its own layer and the layers below it, never one above. Beast/Asio, mysql.h,
curl.h, sys/epoll.h and systemd/ may appear only in src/platform/*.cpp. Prints each offending include and exits 1
when there is one; run by CTest."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src"
LAYERS = ["base", "platform", "delivery", "domain", "transport"]
PLATFORM_ONLY = re.compile(r"#include\s*<(boost/|mysql\.h|errmsg\.h|mysqld_error\.h|curl/|sys/epoll\.h|systemd/)")
INCLUDE = re.compile(r'#include\s*"([^"]+)"')


def layer_of(relative: str) -> str | None:
    first = relative.split("/", 1)[0]
    return {
        "base": "base",
        "platform": "platform",
        "socketclients": "delivery",
        "modules": "domain",
        "routers": "transport",
        "socketserver": "transport",
        "main.cpp": "transport",
    }.get(first)


def main() -> int:
    problems = []
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        relative = path.relative_to(ROOT).as_posix()
        own = layer_of(relative)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if PLATFORM_ONLY.search(line) and not (relative.startswith("platform/") and path.suffix == ".cpp"):
                problems.append(f"{relative}:{number}: library header outside src/platform/*.cpp: {line.strip()}")
            match = INCLUDE.search(line)
            if not match:
                continue
            target = layer_of(match.group(1))
            if own is None or target is None:
                continue
            if LAYERS.index(target) > LAYERS.index(own):
                problems.append(f"{relative}:{number}: {own} includes {target}: {line.strip()}")
    for problem in problems:
        print(problem)
    print(f"{len(problems)} include(s) running up the layers" if problems else "layers: every include runs down")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
