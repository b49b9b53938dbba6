"""Progress of the run: a status line rewritten in place on a terminal, one line per case in a log."""

from __future__ import annotations

import sys
from typing import TextIO


class Progress:
    """Writes to `stream` (stderr): on a terminal every step rewrites one status line; elsewhere
    steps are dropped and only each finished case leaves a line, so that a log stays readable."""

    def __init__(self, stream: TextIO = sys.stderr) -> None:
        self.stream = stream
        self.live = stream.isatty()
        self.width = 0

    def show(self, text: str) -> None:
        if not self.live:
            return
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def done(self, text: str) -> None:
        """A finished step: kept as a line in a log, cleared on a terminal."""
        if self.live:
            self.clear()
        else:
            self.stream.write(text + "\n")
            self.stream.flush()

    def clear(self) -> None:
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0
