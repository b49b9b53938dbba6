"""quarvel's command line against `python -m json.tool` on one file, as a user meets them.

Both run as subprocesses, interpreter start-up included, with their output discarded: checking
(json.tool has no check-only mode, so it reads and writes compact text) and writing two-space
indentation. The two commands take turns within every round, so that drift of a shared machine
falls on both alike; the reported time is the median wall time, the memory the largest peak
resident set of the child over the rounds.

Run alone with `./dev python bench/cli.py [--rounds N] [FILE ...]`; without a file it takes the
largest benchmark document of the shared corpus.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass

CORPUS = (pathlib.Path(os.environ.get("QUARVEL_SHARED",
                                      pathlib.Path(__file__).resolve().parents[2] / "shared"))
          / "corpus" / "bench")

# Per operation, the argument lists of both commands before the file's path.
OPERATIONS: dict[str, dict[str, list[str]]] = {
    "check": {
        "quarvel": ["-m", "quarvel", "--check"],
        "json.tool": ["-m", "json.tool", "--compact", "--no-ensure-ascii"],
    },
    "indent": {
        "quarvel": ["-m", "quarvel", "--indent"],
        "json.tool": ["-m", "json.tool", "--indent", "2", "--no-ensure-ascii"],
    },
}


@dataclass(frozen=True)
class Run:
    seconds: float
    peak_bytes: int


@dataclass(frozen=True)
class Row:
    """One operation on one file: median seconds and peak resident bytes of each command."""

    file: str
    operation: str
    quarvel: Run
    json_tool: Run

    @property
    def speedup(self) -> float:
        return self.json_tool.seconds / self.quarvel.seconds

    @property
    def memory_ratio(self) -> float:
        return self.quarvel.peak_bytes / self.json_tool.peak_bytes


def run_once(argv: list[str]) -> Run:
    """Wall time and peak resident set of one child; a failing command is an error."""
    started = time.perf_counter()
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    assert child.stderr is not None
    errors = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, argv, stderr=errors)
    return Run(seconds, usage.ru_maxrss * 1024)  # ru_maxrss is in KiB on Linux


def compare(path: pathlib.Path, operation: str, rounds: int) -> Row:
    commands = {name: [sys.executable, *arguments, str(path)]
                for name, arguments in OPERATIONS[operation].items()}
    runs: dict[str, list[Run]] = {name: [] for name in commands}
    for _ in range(rounds):
        for name, argv in commands.items():
            runs[name].append(run_once(argv))

    def summary(name: str) -> Run:
        return Run(statistics.median(run.seconds for run in runs[name]),
                   max(run.peak_bytes for run in runs[name]))

    return Row(path.name, operation, summary("quarvel"), summary("json.tool"))


def compare_all(paths: list[pathlib.Path], rounds: int) -> list[Row]:
    return [compare(path, operation, rounds) for path in paths for operation in OPERATIONS]


def largest_bench_document() -> pathlib.Path:
    return max(CORPUS.glob("*.json"), key=lambda path: path.stat().st_size)


def markdown(rows: list[Row]) -> str:
    lines = [
        "| file | operation | quarvel ms | json.tool ms | json.tool / quarvel"
        " | quarvel peak MiB | json.tool peak MiB |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for row in rows:
        lines.append(
            f"| {row.file} | {row.operation} | {row.quarvel.seconds * 1e3:.1f}"
            f" | {row.json_tool.seconds * 1e3:.1f} | {row.speedup:.2f}"
            f" | {row.quarvel.peak_bytes / 2**20:.1f} | {row.json_tool.peak_bytes / 2**20:.1f} |"
        )
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", type=pathlib.Path, metavar="FILE")
    parser.add_argument("--rounds", type=int, default=7, metavar="N")
    args = parser.parse_args()
    print(markdown(compare_all(args.files or [largest_bench_document()], args.rounds)))


if __name__ == "__main__":
    main()
