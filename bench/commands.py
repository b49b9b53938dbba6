"""Command lines timed as subprocesses: each reads a JSON file, checks it and writes it indented.

A library's entry maps the file's path to the full argument list; the case compares them on the
largest plain-file benchmark document, interpreter start-up included, as a user meets them.
"""

from __future__ import annotations

import pathlib
import subprocess
import sys
from typing import Any, Callable

COMMANDS: dict[str, Callable[[pathlib.Path], list[str]]] = {
    "json": lambda path: [sys.executable, "-m", "json.tool", "--indent", "2", str(path)],
}


def runner(argv: list[str]) -> Callable[[], Any]:
    """One run of the command: its standard output, or CalledProcessError with its stderr."""

    def run() -> bytes:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True).stdout

    return run
