"""Throughput: one dumps and one loads per operation, by 1 thread, by 2 threads sharing the main
interpreter's GIL, and by 2 threads each in its own sub-interpreter with its own GIL."""

from __future__ import annotations

import gc
import statistics
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable

from . import documents, libraries
from .cases import Skip
from .progress import Progress

NAME = "sub-interpreters " + documents.THROUGHPUT.name
MODES = ("one_thread", "shared_gil", "subinterpreters")
MODE_TITLES = {
    "one_thread": "1 thread",
    "shared_gil": "2 threads, shared GIL",
    "subinterpreters": "2 threads, 2 sub-interpreters",
}

# Run once in each interpreter, with `name` (the library) and `file` (the document's path) bound
# in its namespace: the calls come from the same table as the main interpreter's cases, and one
# round trip is checked before any timing.
SETUP = """
import gc, json
from bench.libraries import bound
dumps, loads = bound(name, "dumps"), bound(name, "loads")
with open(file, "rb") as document:
    raw = document.read()
doc = json.loads(raw)
def work(count):
    for _ in range(count):
        dumps(doc)
        loads(raw)
if json.loads(dumps(doc)) != doc or loads(raw) != doc:
    raise AssertionError("dumps or loads does not give back the document")
"""
# A sub-interpreter starts with the default sys.path; it gets the main one's (with the project
# root and the venv), and its own collector is off as the main one's is while timed.
SUBINTERPRETER_SETUP = "import sys\nsys.path[:] = path\n" + SETUP + "gc.disable()\n"


def subinterpreter_failure(error: Exception) -> str:
    """The exception raised inside a sub-interpreter as 'Type: message' (last line of it)."""
    info = getattr(error, "excinfo", None)
    if info is None:
        return f"{type(error).__name__}: {error}"
    lines = [line.strip() for line in str(info.msg).splitlines() if line.strip()]
    return f"{info.type.__name__}: {lines[-1] if lines else ''}"


def run_threads(targets: list[Callable[[], Any]]) -> float:
    """Wall-clock seconds for all targets run at once, one thread each; re-raises a failure."""
    failures: list[Exception] = []

    def guarded(target: Callable[[], Any]) -> None:
        try:
            target()
        except Exception as error:
            failures.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise failures[0]
    return elapsed


@dataclass
class ThroughputRunner:
    """One library's work in the three modes; `subinterpreters` is empty when it cannot load."""

    name: str
    work: Callable[[int], None]
    count: int = 0
    subinterpreters: list[Any] = field(default_factory=list)

    def measure(self, mode: str) -> float:
        """Operations per second of one run of `count` operations per thread."""
        if mode == "subinterpreters":
            for interp in self.subinterpreters:
                interp.prepare_main(count=self.count)
            targets = [lambda interp=interp: interp.exec("work(count)")
                       for interp in self.subinterpreters]
        else:
            targets = [lambda: self.work(self.count)] * (1 if mode == "one_thread" else 2)
        gc.disable()  # the sub-interpreters disabled their own collectors in setup
        try:
            return len(targets) * self.count / run_threads(targets)
        finally:
            gc.enable()

    def close(self) -> None:
        for interp in self.subinterpreters:
            interp.close()
        self.subinterpreters.clear()


def throughput_case(modules: dict[str, Any], rounds: int, target: float,
                    progress: Progress) -> dict[str, Any]:
    try:
        from concurrent import interpreters
    except ImportError as error:
        raise Skip(f"sub-interpreter case skipped: {error}") from None
    file = str(documents.THROUGHPUT.path())
    results: dict[str, dict[str, Any]] = {}
    runners: list[ThroughputRunner] = []
    try:
        for library in libraries.LIBRARIES:
            if library.name not in modules or library.reference:
                continue
            name = library.name
            progress.show(f"[{NAME}] setting up {name}")
            namespace: dict[str, Any] = {"name": name, "file": file}
            try:
                exec(SETUP, namespace)
            except Exception as error:
                results[name] = {"status": "n/a", "reason": f"{type(error).__name__}: {error}"}
                continue
            runner = ThroughputRunner(name, namespace["work"])
            runners.append(runner)
            results[name] = {"status": "ok", "modes": {}}
            for _ in range(2):
                interp = interpreters.create()
                runner.subinterpreters.append(interp)
                try:
                    interp.prepare_main(name=name, file=file, path=tuple(sys.path))
                    interp.exec(SUBINTERPRETER_SETUP)
                except Exception as error:
                    runner.close()
                    results[name]["subinterpreter_failure"] = subinterpreter_failure(error)
                    break
            progress.show(f"[{NAME}] calibrating {name}")
            runner.count = calibrate_count(runner.work, target)
            results[name]["operations_per_thread"] = runner.count

        samples = {runner.name: {mode: [] for mode in MODES} for runner in runners}
        for round_number in range(1, rounds + 1):
            progress.show(f"[{NAME}] round {round_number}/{rounds}")
            for runner in runners:
                for mode in MODES:
                    if mode == "subinterpreters" and not runner.subinterpreters:
                        continue
                    try:
                        samples[runner.name][mode].append(runner.measure(mode))
                    except Exception as error:
                        reason = subinterpreter_failure(error)
                        results[runner.name]["modes"][mode] = {"status": "n/a", "reason": reason}
                        if mode == "subinterpreters":
                            runner.close()
    finally:
        for runner in runners:
            runner.close()

    for runner in runners:
        modes = results[runner.name]["modes"]
        for mode, values in samples[runner.name].items():
            if values and mode not in modes:
                modes[mode] = {"status": "ok", "operations_per_second": statistics.median(values),
                               "samples": values}
    return summarise_throughput(results, rounds, target)


def calibrate_count(work: Callable[[int], None], target: float) -> int:
    """Operations per thread so that one thread alone works for about `target` seconds."""
    count = 1
    while True:
        start = time.perf_counter()
        work(count)
        elapsed = time.perf_counter() - start
        if elapsed >= target / 4:
            return max(1, round(target * count / elapsed))
        count *= 4


def rate(results: dict[str, dict[str, Any]], name: str, mode: str) -> float | None:
    return results.get(name, {}).get("modes", {}).get(mode, {}).get("operations_per_second")


def summarise_throughput(
    results: dict[str, dict[str, Any]], rounds: int, target: float
) -> dict[str, Any]:
    """Adds each library's sub-interpreter / shared-GIL ratio, and quarvel's best against the
    best any peer reaches in any mode."""
    for name, entry in results.items():
        shared, separate = rate(results, name, "shared_gil"), rate(results, name, "subinterpreters")
        if shared and separate:
            entry["subinterpreters_vs_shared_gil"] = separate / shared
    best_peer = max(
        ((rate(results, name, mode), name, mode) for name in libraries.PEERS for mode in MODES
         if rate(results, name, mode)),
        default=None,
    )
    quarvel_best = rate(results, "quarvel", "subinterpreters")
    return {
        "name": NAME,
        "document": documents.THROUGHPUT.name,
        "operation": f"one dumps of the parsed {documents.THROUGHPUT.name} and one loads of its"
                     " bytes",
        "units": "operations per second, median over the rounds",
        "rounds": rounds,
        "seconds_per_thread": target,
        "results": results,
        "best_peer": {"library": best_peer[1], "mode": best_peer[2]} if best_peer else None,
        "quarvel_subinterpreters_vs_best_peer": (
            quarvel_best / best_peer[0] if quarvel_best and best_peer else None
        ),
    }


