#!/usr/bin/env python3
"""scripts/check-layers against copies of the tree, each with one breach planted.

  layers_test.py SOURCE_DIR

The unchanged copy must pass; each planted breach must fail the check with a
line that names it.
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile


def add_include(path, header):
    def plant(tree):
        file = tree / "src" / path
        file.write_text(f'#include "{header}"\n' + file.read_text())

    return plant


def add_file(path):
    def plant(tree):
        (tree / "src" / path).write_text("// a unit the map does not name\n")

    return plant


def drop_file(path):
    def plant(tree):
        (tree / "src" / path).unlink()

    return plant


# (what is planted, the line the check must print)
CASES = [
    (
        add_include("platform/log.cpp", "net/tcp_socket.h"),
        "src/platform/log.cpp includes net/tcp_socket.h: the transport (net) stands above "
        "the process (platform)",
    ),
    (
        add_include("router/queries.cpp", "report/monitor.h"),
        "src/router/queries.cpp includes report/monitor.h: report stands above router",
    ),
    (
        add_include("platform/url.cpp", "platform/log.h"),
        "src/platform/url.cpp includes platform/log.h: the process (platform) stands above "
        "text and values (platform)",
    ),
    (
        add_include("net/tcp_socket.cpp", "net/websocket.h"),
        "src/net/tcp_socket.cpp includes net/websocket.h: the WebSocket client (net) stands "
        "above the transport (net)",
    ),
    (
        add_include("platform/url_test.cpp", "net/tls.h"),
        "src/platform/url_test.cpp includes net/tls.h: the transport (net) stands above the "
        "tests of platform",
    ),
    (
        add_include("report/channel.cpp", "fakes/wait_until.h"),
        "src/report/channel.cpp includes fakes/wait_until.h: test code",
    ),
    (
        add_include("router/queries.cpp", "sim/test_certs.h"),
        "src/router/queries.cpp includes sim/test_certs.h: the simulator's",
    ),
    (
        add_include("agent/ticker.cpp", "agent/no_such_unit.h"),
        "src/agent/ticker.cpp includes agent/no_such_unit.h: no file under src/",
    ),
    (add_file("net/stray.h"), "src/net/stray.h: not in the map of layers in docs/development.md"),
    (
        drop_file("platform/ascii.h"),
        "src/platform/ascii.h: in the map of docs/development.md, but no such file",
    ),
]


def check(tree):
    return subprocess.run(
        [sys.executable, str(tree / "scripts" / "check-layers"), str(tree)],
        capture_output=True,
        text=True,
        timeout=60,
    )


def main():
    source = pathlib.Path(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for number, case in enumerate([(None, None)] + CASES):
            plant, expected = case
            tree = pathlib.Path(scratch) / str(number)
            for part in ("src", "docs", "scripts"):
                shutil.copytree(source / part, tree / part)
            (tree / "tests").symlink_to(source / "tests")
            (tree / "tools").symlink_to(source / "tools")
            if plant is None:
                result = check(tree)
                if result.returncode != 0:
                    failures.append(f"the tree as it is fails the check:\n{result.stderr}")
                continue
            plant(tree)
            result = check(tree)
            if result.returncode != 1 or expected not in result.stderr.splitlines():
                failures.append(
                    f"planted: expected status 1 and the line\n  {expected}\n"
                    f"got status {result.returncode} and\n{result.stderr}"
                )
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
