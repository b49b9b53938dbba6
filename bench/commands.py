"""Command lines timed as subprocesses: each reads a JSON file and checks it, or writes it indented.

A library's entry maps the file's path to the full argument list; the case compares them on the
largest plain-file benchmark document, interpreter start-up included, as a user meets them.
"""

from __future__ import annotations

import pathlib
import subprocess
import sys
from typing import Any, Callable

# For each operation, each library's command line on a file. json.tool has no mode that only
# checks: it checks and writes the compact text, which is discarded like every command's output.
COMMANDS: dict[str, dict[str, Callable[[pathlib.Path], list[str]]]] = {
    "indent": {
        "quarvel": lambda path: [sys.executable, "-m", "quarvel", "--indent", str(path)],
        "json": lambda path: [sys.executable, "-m", "json.tool", "--indent", "2", str(path)],
    },
    "check": {
        "quarvel": lambda path: [sys.executable, "-m", "quarvel", "--check", str(path)],
        "json": lambda path: [sys.executable, "-m", "json.tool", "--compact", str(path)],
    },
}


def runner(argv: list[str]) -> Callable[[], Any]:
    """One run of the command: its standard output, or CalledProcessError with its stderr."""

    def run() -> bytes:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True).stdout

    return run
