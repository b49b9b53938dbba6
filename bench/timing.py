"""Timing: calibrated samples, libraries taking turns within each round, both collector modes."""

from __future__ import annotations

import contextlib
import gc
import itertools
import resource
import statistics
import time
from dataclasses import dataclass
from typing import Any, Callable, Iterator

from . import libraries, memory
from .cases import Case
from .progress import Progress

# The collector as users meet it, then switched off: the gap is the collector's share.
COLLECTOR_MODES = ("on", "off")
COLLECTOR_TITLES = {"on": "collector on (default state)", "off": "collector off"}


@dataclass(frozen=True)
class Settings:
    """How long cases run: per-call cases get `rounds` rounds, each sample lasting about
    `target_ms`, fewer rounds (but at least `min_rounds`) when they would take more than
    `case_seconds`. The throughput case gets its own rounds, each thread working about
    `throughput_ms` per round. `memory` adds the memory figures of one call to every case;
    `large_document` runs the fresh-process measures of the large document."""

    name: str
    rounds: int
    target_ms: float
    case_seconds: float
    min_rounds: int
    throughput_rounds: int
    throughput_ms: float
    memory: bool
    large_document: bool


QUICK = Settings("quick", rounds=15, target_ms=2.0, case_seconds=1.2, min_rounds=3,
                 throughput_rounds=5, throughput_ms=30.0, memory=False,
                 large_document=False)
FULL = Settings("full", rounds=60, target_ms=5.0, case_seconds=10.0, min_rounds=10,
                throughput_rounds=15, throughput_ms=100.0, memory=True,
                large_document=True)


@dataclass
class Schedule:
    """A case runs `rounds` rounds, unless one round (every library's samples, calibrated to
    about `target` seconds but never shorter than one call) takes so long that they would exceed
    `case_seconds`: then as many as fit, but at least `min_rounds`. With `memory`, one further
    call of each library is measured for memory."""

    rounds: int
    target: float
    case_seconds: float | None
    min_rounds: int
    memory: bool

    def rounds_for(self, round_seconds: float) -> int:
        if self.case_seconds is None or round_seconds <= 0:
            return self.rounds
        fitting = int(self.case_seconds / round_seconds)
        return max(min(self.rounds, self.min_rounds), min(self.rounds, fitting))


@contextlib.contextmanager
def collector(mode: str) -> Iterator[None]:
    """The collector in the given mode for the block; it is enabled again afterwards."""
    if mode == "on":
        yield
        return
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def sample(call: Callable[[], Any], calls: int, mode: str) -> tuple[float, float]:
    """Seconds and minor page faults per call over one run of `calls` calls."""
    loop = itertools.repeat(None, calls)
    with collector(mode):
        faults = minor_faults()
        start = time.perf_counter_ns()
        for _ in loop:
            call()
        stop = time.perf_counter_ns()
        faults = minor_faults() - faults
    return (stop - start) / calls / 1e9, faults / calls


def calibrate(call: Callable[[], Any], target: float) -> tuple[int, float]:
    """Calls per sample so that a sample lasts about `target` seconds (at least one call), and
    the seconds such a sample is expected to take."""
    calls = 1
    while True:
        per_call, _ = sample(call, calls, "off")
        if per_call * calls >= target / 4 or calls >= 1 << 24:
            calls = max(1, round(target / per_call))
            return calls, calls * per_call
        calls *= 4


def modes_of(case: Case) -> tuple[str, ...]:
    return COLLECTOR_MODES if case.in_process else COLLECTOR_MODES[:1]


def failure(error: BaseException) -> dict[str, Any]:
    return {"status": "n/a", "reason": f"{type(error).__name__}: {error}"}


def check_all(case: Case, progress: Progress, label: str) -> dict[str, dict[str, Any]]:
    """Runs each library once and checks its result: ok, wrong (still timed) or n/a."""
    results: dict[str, dict[str, Any]] = {}
    for name in libraries.NAMES:
        if name not in case.calls:
            continue
        progress.show(f"{label} checking {name}")
        try:
            reason = case.check(case.calls[name]())
        except Exception as error:
            results[name] = failure(error)
            continue
        results[name] = {"status": "ok"} if reason is None else {"status": "wrong",
                                                                 "reason": reason}
    return results


def run_case(case: Case, schedule: Schedule, progress: Progress,
             label: str) -> tuple[dict[str, dict[str, Any]], int]:
    """Checks, calibrates, times and measures every library of the case; returns the results
    and the number of rounds run."""
    results = check_all(case, progress, label)
    timed = [name for name, entry in results.items() if entry["status"] != "n/a"]
    modes = modes_of(case)
    round_seconds = 0.0
    for name in timed:
        progress.show(f"{label} calibrating {name}")
        calls, seconds = calibrate(case.calls[name], schedule.target)
        results[name]["calls_per_sample"] = calls
        results[name]["samples"] = {mode: [] for mode in modes}
        round_seconds += seconds * len(modes)

    rounds = schedule.rounds_for(round_seconds)
    for round_number in range(1, rounds + 1):
        progress.show(f"{label} round {round_number}/{rounds}")
        # A sample that follows another library's runs with the document's objects partly evicted
        # from the caches by that library's garbage; the sample after it finds them warm. The
        # order of libraries and of modes turns from round to round, so that every library and
        # mode takes the first, cold slot equally often and the medians compare like with like.
        turn = (round_number - 1) % max(1, len(timed))
        order = timed[turn:] + timed[:turn]
        round_modes = modes if (round_number - 1) // max(1, len(timed)) % 2 == 0 else modes[::-1]
        for name in order:
            entry = results[name]
            try:
                for mode in round_modes:
                    entry["samples"][mode].append(
                        sample(case.calls[name], entry["calls_per_sample"], mode))
            except Exception as error:  # failed after passing the check: drop it from the case
                results[name] = failure(error)
                timed.remove(name)

    for name in timed:
        entry = results[name]
        entry["modes"] = {mode: summary(samples) for mode, samples in entry.pop("samples").items()}
        if case.in_process and schedule.memory:
            progress.show(f"{label} memory {name}")
            entry.update(memory.one_call(case.calls[name]))
    return results, rounds


def summary(samples: list[tuple[float, float]]) -> dict[str, Any]:
    """Median, minimum and quartiles of the time per call; mean minor faults per call (a median
    would hide the occasional sample that grows the heap)."""
    times = [seconds for seconds, _ in samples]
    result = {
        "median": statistics.median(times),
        "min": min(times),
        "minor_faults": statistics.fmean(faults for _, faults in samples),
        "samples": times,
    }
    if len(times) >= 4:
        quartiles = statistics.quantiles(times, n=4)
        result["q1"], result["q3"] = quartiles[0], quartiles[2]
    return result
