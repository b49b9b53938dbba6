"""Benchmark of quarvel against the peer JSON libraries: time per call, ratios and peak memory.

Run with ./dev bench [--quick] [--filter SUBSTR] [--rounds N]. Each case is a set of zero-argument
calls, one per library, on the same input: dumps and loads of the corpus documents, and dumps of
numpy arrays (quarvel reads them directly, the peers convert them with tolist() first). The
libraries take turns within every round (A B C ... A B C ...) so that slow drift of a shared
machine falls on all of them alike; each sample runs enough calls to last a few milliseconds,
calibrated once per library and case, with the garbage collector off; the reported time is the
median per call over the rounds. Peak memory is measured on one further call, apart from the
timing: the tracemalloc peak and the growth of the resident set's high-water mark.

A last case measures throughput: the same dumps and loads run by 2 threads sharing the main
interpreter's GIL and by 2 threads each in its own sub-interpreter, which has its own GIL.

Results go to the terminal as Markdown tables and to build/bench/ as JSON and a PNG bar chart.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import itertools
import json
import os
import pathlib
import platform
import statistics
import sys
import threading
import time
import tracemalloc
from dataclasses import dataclass, field
from typing import Any, Callable

PROJECT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = pathlib.Path(os.environ.get("QUARVEL_SHARED", PROJECT.parent / "shared")) / "corpus" / "bench"
OUTPUT = PROJECT / "build" / "bench"
DOCUMENTS = ("canada.json", "citm_catalog.json", "twitter.json")

# Column order of every table; a case may leave out libraries that lack its operation.
LIBRARIES = ("quarvel", "json", "ujson", "rapidjson", "simplejson", "msgspec")
PEERS = LIBRARIES[1:]

# The per-call cases: rounds, each sample lasting about target_ms, fewer rounds (but at least
# min_rounds) when they would take more than case_seconds. The throughput case: its rounds, each
# thread working about throughput_ms per round.
QUICK = {"rounds": 15, "target_ms": 2.0, "case_seconds": 1.2, "min_rounds": 5,
         "throughput_rounds": 5, "throughput_ms": 30.0}
FULL = {"rounds": 100, "target_ms": 5.0, "case_seconds": 15.0, "min_rounds": 20,
        "throughput_rounds": 15, "throughput_ms": 100.0}
CHART_TOP = 4.0  # chart bars are cut at this multiple of the fastest peer's time


# ----------------------------------------------------------------------------- libraries


def import_libraries() -> tuple[dict[str, Any], dict[str, str]]:
    """Imports every library it can; returns the modules and, for the others, why not."""
    modules: dict[str, Any] = {}
    missing: dict[str, str] = {}
    for name in LIBRARIES:
        try:
            modules[name] = __import__(name)
        except Exception as error:  # a half-built extension raises more than ImportError
            missing[name] = f"{type(error).__name__}: {error}"
    if "msgspec" in modules:
        import msgspec.json  # the submodule is not imported by the package itself
    return modules, missing


def version_of(module: Any) -> str:
    version = getattr(module, "__version__", None) or getattr(module, "version", None)
    return str(version) if version else "stdlib"


# ----------------------------------------------------------------------------- cases


@dataclass
class Case:
    """One row of the tables: the same work done by each library.

    calls maps a library name to a zero-argument callable doing one operation; check returns
    None when that callable's result is right, or a short reason when it is not.
    """

    name: str
    calls: dict[str, Callable[[], Any]]
    check: Callable[[Any], str | None]
    notes: dict[str, str] = field(default_factory=dict)  # why a library has no entry


def canonical(value: Any) -> str:
    """A text that differs whenever two decoded documents differ in value, type or key order.

    Plain == would accept 1 for 1.0, True for 1 and reordered keys; json.dumps tells them apart.
    """
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=True)


def difference(got: str, want: str) -> str:
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return f"differs from json.loads at character {at} of the compact re-encoding"


def decoded_check(reference: Any) -> Callable[[Any], str | None]:
    want = canonical(reference)

    def check(result: Any) -> str | None:
        try:
            got = canonical(result)
        except (TypeError, ValueError) as error:
            return f"result is not plain JSON data ({error})"
        return None if got == want else difference(got, want)

    return check


def encoded_check(document: Any, indented: bool) -> Callable[[Any], str | None]:
    want = canonical(document)

    def check(output: Any) -> str | None:
        if not isinstance(output, (bytes, str)):
            return f"returned {type(output).__name__}, not bytes or str"
        raw = output.encode() if isinstance(output, str) else output
        if indented and b"\n  " not in raw:
            return "output is not indented"
        if not indented and b"\n" in raw:
            return "compact output holds a line break"
        try:
            got = canonical(json.loads(raw))
        except ValueError as error:
            return f"output is not valid JSON ({error})"
        return None if got == want else "output does not parse back to the document"

    return check


def missing_option(name: str) -> Callable[[], Any]:
    def call() -> Any:
        raise AttributeError(f"quarvel has no {name}")

    return call


def document_cases(lib: dict[str, Any]) -> list[Case]:
    """dumps (compact and indented) and loads (from bytes and from str) of each corpus file."""
    per_file = [file_cases(lib, file_name) for file_name in DOCUMENTS]
    # Rows grouped by operation, then by document.
    return [case for operation in zip(*per_file) for case in operation]


def file_cases(lib: dict[str, Any], file_name: str) -> tuple[Case, Case, Case, Case]:
    raw = (CORPUS / file_name).read_bytes()
    text = raw.decode("utf-8")
    doc = json.loads(raw)
    stem = file_name.removesuffix(".json")

    dumps: dict[str, Callable[[], Any]] = {}
    dumps_indented: dict[str, Callable[[], Any]] = {}
    loads_bytes: dict[str, Callable[[], Any]] = {}
    loads_str: dict[str, Callable[[], Any]] = {}
    if q := lib.get("quarvel"):
        indent_2 = getattr(q, "OPT_INDENT_2", None)
        dumps["quarvel"] = lambda: q.dumps(doc)
        dumps_indented["quarvel"] = (
            (lambda: q.dumps(doc, option=indent_2))
            if indent_2 is not None
            else missing_option("OPT_INDENT_2")
        )
        loads_bytes["quarvel"] = lambda: q.loads(raw)
        loads_str["quarvel"] = lambda: q.loads(text)
    if js := lib.get("json"):
        dumps["json"] = lambda: js.dumps(doc, separators=(",", ":"))
        dumps_indented["json"] = lambda: js.dumps(doc, indent=2)
        loads_bytes["json"] = lambda: js.loads(raw)
        loads_str["json"] = lambda: js.loads(text)
    if uj := lib.get("ujson"):
        dumps["ujson"] = lambda: uj.dumps(doc)
        dumps_indented["ujson"] = lambda: uj.dumps(doc, indent=2)
        loads_bytes["ujson"] = lambda: uj.loads(raw)
        loads_str["ujson"] = lambda: uj.loads(text)
    if rj := lib.get("rapidjson"):
        dumps["rapidjson"] = lambda: rj.dumps(doc)
        dumps_indented["rapidjson"] = lambda: rj.dumps(doc, indent=2)
        loads_bytes["rapidjson"] = lambda: rj.loads(raw)
        loads_str["rapidjson"] = lambda: rj.loads(text)
    if sj := lib.get("simplejson"):
        dumps["simplejson"] = lambda: sj.dumps(doc, separators=(",", ":"))
        dumps_indented["simplejson"] = lambda: sj.dumps(doc, indent=2)
        loads_bytes["simplejson"] = lambda: sj.loads(raw)
        loads_str["simplejson"] = lambda: sj.loads(text)
    if ms := lib.get("msgspec"):
        encode = ms.json.Encoder().encode
        decode = ms.json.Decoder().decode
        dumps["msgspec"] = lambda: encode(doc)
        loads_bytes["msgspec"] = lambda: decode(raw)
        loads_str["msgspec"] = lambda: decode(text)

    no_indent = {"msgspec": "no indented encoding"} if "msgspec" in lib else {}
    return (
        Case(f"dumps {stem}", dumps, encoded_check(doc, indented=False)),
        Case(f"dumps indent {stem}", dumps_indented, encoded_check(doc, indented=True), no_indent),
        Case(f"loads bytes {stem}", loads_bytes, decoded_check(doc)),
        Case(f"loads str {stem}", loads_str, decoded_check(doc)),
    )


class Skip(Exception):
    """Raised by a case source whose workload cannot run here; the message says why."""


# dtype, shape: one million elements each. The peers are what users do without quarvel:
# tolist() and then json or msgspec, the tolist() time included.
NUMPY_ARRAYS = (
    ("float64", (1000, 1000)),
    ("float32", (1000, 1000)),
    ("int64", (1000, 1000)),
    ("bool", (1000, 1000)),
)


def numpy_cases(lib: dict[str, Any]) -> list[Case]:
    """dumps of numpy arrays: quarvel reads their memory, the peers convert with tolist() first."""
    try:
        import numpy
    except ImportError as error:
        raise Skip(f"numpy cases skipped: {error}") from None
    generator = numpy.random.default_rng(20240601)
    cases = []
    for dtype, shape in NUMPY_ARRAYS:
        if dtype == "bool":
            array = generator.random(shape) < 0.5
        elif dtype.startswith("float"):
            array = generator.standard_normal(shape).astype(dtype)
        else:
            limit = numpy.iinfo(dtype)
            array = generator.integers(limit.min, limit.max, shape, dtype=dtype, endpoint=True)
        cases.append(numpy_case(lib, numpy, array))
    return cases


def numpy_case(lib: dict[str, Any], numpy: Any, array: Any) -> Case:
    calls: dict[str, Callable[[], Any]] = {}
    if q := lib.get("quarvel"):
        serialize_numpy = getattr(q, "OPT_SERIALIZE_NUMPY", None)
        calls["quarvel"] = (
            (lambda: q.dumps(array, option=serialize_numpy))
            if serialize_numpy is not None
            else missing_option("OPT_SERIALIZE_NUMPY")
        )
    if js := lib.get("json"):
        calls["json"] = lambda: js.dumps(array.tolist(), separators=(",", ":"))
    if ms := lib.get("msgspec"):
        encode = ms.json.Encoder().encode
        calls["msgspec"] = lambda: encode(array.tolist())
    shape = "x".join(map(str, array.shape))
    return Case(f"dumps numpy {array.dtype} {shape}", calls, numpy_check(numpy, array))


def numpy_check(numpy: Any, array: Any) -> Callable[[Any], str | None]:
    """The output must parse back to the array's values.

    float32 values are written as their shortest float32 digits, which differ from the digits of
    the same value widened to float64, so those are compared after rounding back to float32.
    Every other dtype must match array.tolist() exactly, type of each element included.
    """
    single = array.dtype == numpy.float32
    want = None if single else canonical(array.tolist())

    def check(output: Any) -> str | None:
        if not isinstance(output, (bytes, str)):
            return f"returned {type(output).__name__}, not bytes or str"
        try:
            parsed = json.loads(output)
        except ValueError as error:
            return f"output is not valid JSON ({error})"
        if not single:
            return None if canonical(parsed) == want else "output does not parse back to tolist()"
        try:
            values = numpy.array(parsed)
        except ValueError as error:  # ragged nesting
            return f"output is not an array of the right shape ({error})"
        if values.shape != array.shape or values.dtype != numpy.float64:
            return f"output parses to {values.dtype} {values.shape}, not float {array.shape}"
        if not numpy.array_equal(values.astype(numpy.float32), array):
            return "output does not round back to the float32 values"
        return None

    return check


# Each entry takes the imported libraries and returns a list of Case objects, or raises Skip.
CASE_SOURCES: list[Callable[[dict[str, Any]], list[Case]]] = [document_cases, numpy_cases]


# ----------------------------------------------------------------------------- measuring


def sample(call: Callable[[], Any], calls: int) -> float:
    """Seconds per call over one run of `calls` calls, with the garbage collector off."""
    loop = itertools.repeat(None, calls)
    gc.disable()
    try:
        start = time.perf_counter_ns()
        for _ in loop:
            call()
        stop = time.perf_counter_ns()
    finally:
        gc.enable()
    return (stop - start) / calls / 1e9


def calibrate(call: Callable[[], Any], target: float) -> tuple[int, float]:
    """Calls per sample so that a sample lasts about `target` seconds (at least one call), and
    the seconds such a sample is expected to take."""
    calls = 1
    while True:
        per_call = sample(call, calls)
        if per_call * calls >= target / 4 or calls >= 1 << 24:
            calls = max(1, round(target / per_call))
            return calls, calls * per_call
        calls *= 4


def peak_memory(call: Callable[[], Any]) -> int:
    """tracemalloc peak in bytes of one call, counting its result and its temporary objects."""
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = call()
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    del result
    return peak


def status_bytes(field_name: str) -> int:
    """A size field of /proc/self/status (VmRSS, VmHWM, ...) in bytes."""
    with open("/proc/self/status", "rb") as status:
        for line in status:
            if line.startswith(field_name.encode() + b":"):
                return int(line.split()[1]) * 1024  # the kernel writes these in kB
    raise OSError(f"no {field_name} in /proc/self/status")


def release_free_memory() -> None:
    """Returns the C heap's free pages to the system, so that a later peak shows as growth."""
    try:
        import ctypes

        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):  # not glibc: the growth is merely understated
        pass


def peak_rss_growth(call: Callable[[], Any]) -> int | None:
    """Growth in bytes of the resident set's high-water mark over one call, or None.

    Unlike tracemalloc this sees every allocation, including the raw malloc of C extensions,
    but only to page granularity and only what could not reuse memory the process already held.
    Writing 5 to clear_refs resets VmHWM to the current resident size (Linux 4.0 and later).
    """
    gc.collect()
    release_free_memory()
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        before = status_bytes("VmRSS")
        result = call()
        peak = status_bytes("VmHWM")
    except OSError:
        return None
    del result
    return max(0, peak - before)


class Progress:
    """One status line on stderr, rewritten in place."""

    def __init__(self) -> None:
        self.width = 0

    def show(self, text: str) -> None:
        sys.stderr.write("\r" + text.ljust(self.width))
        sys.stderr.flush()
        self.width = len(text)

    def clear(self) -> None:
        if self.width:
            sys.stderr.write("\r" + " " * self.width + "\r")
            sys.stderr.flush()
            self.width = 0


@dataclass
class Schedule:
    """How long the per-call cases are timed.

    A case runs `rounds` rounds, unless one round (every library's sample, calibrated to about
    `target` seconds but never shorter than one call) takes so long that they would exceed
    `case_seconds`: then it runs as many as fit, but at least `min_rounds`.
    """

    rounds: int
    target: float
    case_seconds: float | None
    min_rounds: int

    def rounds_for(self, round_seconds: float) -> int:
        if self.case_seconds is None or round_seconds <= 0:
            return self.rounds
        fitting = int(self.case_seconds / round_seconds)
        return max(min(self.rounds, self.min_rounds), min(self.rounds, fitting))


def run_case(
    case: Case, schedule: Schedule, progress: Progress, label: str
) -> tuple[dict[str, dict[str, Any]], int]:
    """Checks, calibrates, times and measures every library of the case; returns the results
    and the number of rounds run."""
    results: dict[str, dict[str, Any]] = {}
    timed: list[str] = []
    for name in LIBRARIES:
        if name not in case.calls:
            continue
        progress.show(f"{label} checking {name}")
        try:
            reason = case.check(case.calls[name]())
        except Exception as error:
            results[name] = {"status": "n/a", "reason": f"{type(error).__name__}: {error}"}
            continue
        results[name] = {"status": "ok"}
        if reason is not None:
            results[name] = {"status": "wrong", "reason": reason}
        timed.append(name)

    round_seconds = 0.0
    for name in timed:
        progress.show(f"{label} calibrating {name}")
        calls, seconds = calibrate(case.calls[name], schedule.target)
        results[name]["calls_per_sample"] = calls
        results[name]["samples"] = []
        round_seconds += seconds

    rounds = schedule.rounds_for(round_seconds)
    for round_number in range(1, rounds + 1):
        progress.show(f"{label} round {round_number}/{rounds}")
        for name in list(timed):
            entry = results[name]
            try:
                entry["samples"].append(sample(case.calls[name], entry["calls_per_sample"]))
            except Exception as error:  # failed after passing the check: drop it from the case
                results[name] = {"status": "n/a", "reason": f"{type(error).__name__}: {error}"}
                timed.remove(name)

    for name in timed:
        progress.show(f"{label} memory {name}")
        entry = results[name]
        samples = entry["samples"]
        entry["median"] = statistics.median(samples)
        entry["min"] = min(samples)
        if len(samples) >= 4:
            quartiles = statistics.quantiles(samples, n=4)
            entry["q1"], entry["q3"] = quartiles[0], quartiles[2]
        # RSS first: tracemalloc's own bookkeeping would add to the resident set.
        entry["rss_peak_bytes"] = peak_rss_growth(case.calls[name])
        entry["peak_bytes"] = peak_memory(case.calls[name])
    return results, rounds


def summarise(case: Case, results: dict[str, dict[str, Any]], rounds: int) -> dict[str, Any]:
    """Adds the fastest right peer and quarvel's ratios (quarvel time / peer time)."""
    peers = {
        name: entry["median"]
        for name, entry in results.items()
        if name in PEERS and entry["status"] == "ok"
    }
    fastest = min(peers, key=peers.get) if peers else None
    quarvel = results.get("quarvel", {})
    ratios: dict[str, float] = {}
    if "median" in quarvel:
        ratios = {name: quarvel["median"] / time_ for name, time_ in peers.items()}
    return {
        "name": case.name,
        "rounds": rounds,
        "results": results,
        "notes": case.notes,
        "fastest_peer": fastest,
        "quarvel_ratio": ratios,
        "quarvel_vs_fastest": ratios.get(fastest) if fastest else None,
    }


# ----------------------------------------------------------------------------- sub-interpreters

THROUGHPUT_NAME = "sub-interpreters twitter"
THROUGHPUT_DOCUMENT = "twitter.json"
MODES = ("one_thread", "shared_gil", "subinterpreters")
MODE_TITLES = {
    "one_thread": "1 thread",
    "shared_gil": "2 threads, shared GIL",
    "subinterpreters": "2 threads, 2 sub-interpreters",
}

# Per library: the module whose import decides whether the library loads in a sub-interpreter
# (its compiled part, since some packages quietly fall back to pure Python when that refuses),
# and the code that defines dump() and load() on the names doc and raw.
THROUGHPUT_LIBRARIES = {
    "quarvel": ("quarvel", """
import quarvel
def dump(): return quarvel.dumps(doc)
def load(): return quarvel.loads(raw)
"""),
    "json": ("_json", """
def dump(): return json.dumps(doc, separators=(",", ":"))
def load(): return json.loads(raw)
"""),
    "ujson": ("ujson", """
import ujson
def dump(): return ujson.dumps(doc)
def load(): return ujson.loads(raw)
"""),
    "rapidjson": ("rapidjson", """
import rapidjson
def dump(): return rapidjson.dumps(doc)
def load(): return rapidjson.loads(raw)
"""),
    "simplejson": ("simplejson._speedups", """
import simplejson
def dump(): return simplejson.dumps(doc, separators=(",", ":"))
def load(): return simplejson.loads(raw)
"""),
    "msgspec": ("msgspec._core", """
import msgspec.json
encode = msgspec.json.Encoder().encode
decode = msgspec.json.Decoder().decode
def dump(): return encode(doc)
def load(): return decode(raw)
"""),
}

# Run once in each interpreter: reads the document, defines work(count) and checks one round trip.
THROUGHPUT_SETUP = """
import gc, json, sys
sys.path[:] = {path!r}
import {native}
with open({file!r}, "rb") as document:
    raw = document.read()
doc = json.loads(raw)
{library}
def work(count):
    for _ in range(count):
        dump()
        load()
if json.loads(dump()) != doc or load() != doc:
    raise AssertionError("dump() or load() does not give back the document")
"""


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
            code = f"work({self.count})"
            targets = [lambda interp=interp: interp.exec(code) for interp in self.subinterpreters]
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


def throughput_case(
    modules: dict[str, Any], rounds: int, target: float, progress: Progress
) -> dict[str, Any]:
    """One dumps and one loads of twitter.json per operation, by 1 thread, by 2 threads sharing
    the main interpreter's GIL, and by 2 threads each in its own sub-interpreter with its own GIL.
    """
    try:
        from concurrent import interpreters
    except ImportError as error:
        raise Skip(f"sub-interpreter case skipped: {error}") from None
    path = str(CORPUS / THROUGHPUT_DOCUMENT)
    results: dict[str, dict[str, Any]] = {}
    runners: list[ThroughputRunner] = []
    try:
        for name in LIBRARIES:
            if name not in modules:
                continue
            native, library = THROUGHPUT_LIBRARIES[name]
            setup = THROUGHPUT_SETUP.format(path=sys.path, native=native, file=path,
                                            library=library)
            progress.show(f"[{THROUGHPUT_NAME}] setting up {name}")
            namespace: dict[str, Any] = {}
            try:
                exec(setup, namespace)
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
                    interp.exec(setup + "gc.disable()\n")
                except Exception as error:
                    runner.close()
                    results[name]["subinterpreter_failure"] = subinterpreter_failure(error)
                    break
            progress.show(f"[{THROUGHPUT_NAME}] calibrating {name}")
            runner.count = calibrate_count(runner.work, target)
            results[name]["operations_per_thread"] = runner.count

        samples = {runner.name: {mode: [] for mode in MODES} for runner in runners}
        for round_number in range(1, rounds + 1):
            progress.show(f"[{THROUGHPUT_NAME}] round {round_number}/{rounds}")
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
        ((rate(results, name, mode), name, mode) for name in PEERS for mode in MODES
         if rate(results, name, mode)),
        default=None,
    )
    quarvel_best = rate(results, "quarvel", "subinterpreters")
    return {
        "name": THROUGHPUT_NAME,
        "document": THROUGHPUT_DOCUMENT,
        "operation": f"one dumps of the parsed {THROUGHPUT_DOCUMENT} and one loads of its bytes",
        "units": "operations per second, median over the rounds",
        "rounds": rounds,
        "seconds_per_thread": target,
        "results": results,
        "best_peer": {"library": best_peer[1], "mode": best_peer[2]} if best_peer else None,
        "quarvel_subinterpreters_vs_best_peer": (
            quarvel_best / best_peer[0] if quarvel_best and best_peer else None
        ),
    }


# ----------------------------------------------------------------------------- reporting


def three_digits(value: float) -> str:
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    if value >= 1:
        return f"{value:.2f}"
    return f"{value:.3f}"


def time_cell(entry: dict[str, Any] | None) -> str:
    if entry is None:
        return "–"
    if entry["status"] == "n/a":
        return "n/a"
    text = three_digits(entry["median"] * 1e3)
    return text + " (wrong)" if entry["status"] == "wrong" else text


def ratio_cell(row: dict[str, Any], peer: str | None) -> str:
    quarvel = row["results"].get("quarvel")
    if quarvel is None or quarvel["status"] == "n/a" or peer is None:
        return "n/a"
    if peer not in row["quarvel_ratio"]:
        return "–" if peer not in row["results"] else "n/a"
    text = f"{row['quarvel_ratio'][peer]:.2f}"
    return text + " (wrong)" if quarvel["status"] == "wrong" else text


def memory_cell(entry: dict[str, Any] | None, key: str) -> str:
    if entry is None:
        return "–"
    if entry.get(key) is None:
        return "n/a"
    return three_digits(entry[key] / 2**20)


def markdown(header: list[str], rows: list[list[str]], text_columns: tuple[int, ...] = (0,)) -> str:
    """A Markdown table padded to line up on a terminal; numbers right-aligned."""
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    left = [i in text_columns or i - len(header) in text_columns for i in range(len(header))]
    lines = ["| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |"]
    rule = ["-" * w if l else "-" * (w - 1) + ":" for w, l in zip(widths, left)]
    lines.append("| " + " | ".join(rule) + " |")
    for row in rows:
        cells = [c.ljust(w) if l else c.rjust(w) for c, w, l in zip(row, widths, left)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def columns(rows: list[dict[str, Any]]) -> list[str]:
    present = {name for row in rows for name in row["results"]}
    return [name for name in LIBRARIES if name in present]


def tables(rows: list[dict[str, Any]], have_quarvel: bool) -> str:
    libs = columns(rows)
    peers = [name for name in libs if name in PEERS]
    parts = [
        "Median time per call (ms); quarvel / fastest = quarvel's time / the fastest peer's time"
        " (< 1: quarvel faster)",
        "",
    ]
    header = ["case", *libs, "quarvel / fastest", "fastest peer", "rounds"]
    body = [
        [
            row["name"],
            *(time_cell(row["results"].get(name)) for name in libs),
            ratio_cell(row, row["fastest_peer"]) if have_quarvel else "n/a",
            row["fastest_peer"] or "n/a",
            str(row["rounds"]),
        ]
        for row in rows
    ]
    parts.append(markdown(header, body, text_columns=(0, -2)))

    if have_quarvel:
        parts += ["", "quarvel time / peer time (< 1: quarvel faster)", ""]
        body = [[row["name"], *(ratio_cell(row, peer) for peer in peers)] for row in rows]
        parts.append(markdown(["case", *peers], body))

    memory_tables = (
        ("peak_bytes", "Peak memory of one call (MiB, tracemalloc: Python's allocators only, so"
         " the raw malloc of C extensions is not counted)"),
        ("rss_peak_bytes", "Peak resident-set growth of one call (MiB: every allocation, but"
         " page-granular and only what did not reuse memory the process already held)"),
    )
    for key, title in memory_tables:
        parts += ["", title, ""]
        body = [[row["name"], *(memory_cell(row["results"].get(name), key) for name in libs)]
                for row in rows]
        parts.append(markdown(["case", *libs], body))

    # One line per library and reason, listing the cases it applies to.
    notes: dict[tuple[str, str], list[str]] = {}
    for row in rows:
        for name, entry in row["results"].items():
            if entry["status"] != "ok":
                what = f"{entry['status']} ({entry['reason']})"
                notes.setdefault((name, what), []).append(row["name"])
        for name, why in row["notes"].items():
            notes.setdefault((name, f"– ({why})"), []).append(row["name"])
    if notes:
        parts += ["", "Notes:"]
        parts += [f"- {name}, {what}: {', '.join(cases)}" for (name, what), cases in notes.items()]
    return "\n".join(parts)


def throughput_table(case: dict[str, Any]) -> str:
    results = case["results"]
    parts = [
        f"Throughput ({case['name']}): operations per second, one operation being"
        f" {case['operation']};",
        f"median of {case['rounds']} rounds, each thread working"
        f" ~{case['seconds_per_thread'] * 1e3:g} ms per round",
        "",
    ]
    header = ["library", *(MODE_TITLES[mode] for mode in MODES), "sub-interpreters / shared GIL"]
    body, notes = [], []
    for name in LIBRARIES:
        entry = results.get(name)
        if entry is None:
            continue
        if entry["status"] == "n/a":
            body.append([name, *["n/a"] * (len(MODES) + 1)])
            notes.append(f"- {name}: n/a ({entry['reason']})")
            continue
        cells = []
        for mode in MODES:
            value = rate(results, name, mode)
            cells.append(f"{value:.0f}" if value else "n/a")
            failed = entry["modes"].get(mode, {})
            if failed.get("status") == "n/a":
                notes.append(f"- {name}, {MODE_TITLES[mode]}: n/a ({failed['reason']})")
        if "subinterpreter_failure" in entry:
            notes.append(f"- {name} does not run in a sub-interpreter:"
                         f" {entry['subinterpreter_failure']}")
        ratio = entry.get("subinterpreters_vs_shared_gil")
        body.append([name, *cells, f"{ratio:.2f}" if ratio else "n/a"])
    parts.append(markdown(header, body))
    best, versus = case["best_peer"], case["quarvel_subinterpreters_vs_best_peer"]
    if best and versus:
        parts += ["", "quarvel in 2 sub-interpreters / the fastest peer in any mode"
                  f" ({best['library']}, {MODE_TITLES[best['mode']]}): {versus:.2f}"
                  " (> 1: quarvel faster)"]
    if notes:
        parts += ["", "Notes:", *notes]
    return "\n".join(parts)


def plot(
    rows: list[dict[str, Any]], throughput: dict[str, Any] | None, path: pathlib.Path, title: str
) -> str | None:
    """The time chart of the per-call cases, with the throughput chart below it when there is one.

    Returns None on success or why no chart was drawn.
    """
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        return f"no chart: {error}"
    panels = [panel for panel, present in (("times", rows), ("throughput", throughput)) if present]
    if not panels:
        return "no chart: no results"
    heights = {"times": 5.5, "throughput": 3.5}
    figure, all_axes = plt.subplots(
        len(panels), 1, squeeze=False,
        figsize=(max(8.0, 1.1 * len(rows) + 2), sum(heights[panel] for panel in panels)),
        gridspec_kw={"height_ratios": [heights[panel] for panel in panels]},
    )
    for panel, axes in zip(panels, all_axes[:, 0]):
        if panel == "times":
            plot_times(axes, rows, title)
        else:
            plot_throughput(axes, throughput, None if rows else title)
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    plt.close(figure)
    return None


def colour(name: str) -> Any:
    """The same colour for a library in every panel."""
    import matplotlib.pyplot as plt

    colours = plt.get_cmap("tab10").colors
    return colours[LIBRARIES.index(name) % len(colours)]


def plot_times(axes: Any, rows: list[dict[str, Any]], title: str) -> None:
    """One group per case, one bar per library, time / fastest peer time.

    The scale is linear so bar heights compare directly; it stops at CHART_TOP times the fastest
    peer, and taller bars are cut there and labelled with their value.
    """
    libs = columns(rows)
    width = 0.8 / len(libs)
    tallest = 1.0
    for index, name in enumerate(libs):
        xs, ys, wrong = [], [], []
        quarvel = name == "quarvel"
        for position, row in enumerate(rows):
            entry = row["results"].get(name)
            fastest = row["fastest_peer"]
            x = position - 0.4 + width * (index + 0.5)
            if entry is None or fastest is None:
                continue
            if "median" not in entry:
                axes.text(x, 0.08, "n/a", rotation=90, ha="center", va="bottom", fontsize=7)
                continue
            xs.append(x)
            ys.append(entry["median"] / row["results"][fastest]["median"])
            wrong.append(entry["status"] == "wrong")
        tallest = max([tallest, *ys])
        shown = [min(y, CHART_TOP) for y in ys]
        bars = axes.bar(xs, shown, width, label=name, color=colour(name),
                        edgecolor="black" if quarvel else "none", linewidth=0.8)
        for bar, bad in zip(bars, wrong):
            if bad:
                bar.set_hatch("xx")
        labels = [
            f"{y:.2f}" + (" wrong" if bad else "") if quarvel or bad or y > CHART_TOP else ""
            for y, bad in zip(ys, wrong)
        ]
        axes.bar_label(bars, labels=labels, fontsize=6.5, padding=2, rotation=90,
                       fontweight="bold" if quarvel else "normal")
    axes.axhline(1.0, color="grey", linewidth=0.8, linestyle="--")
    axes.set_ylim(0, min(tallest, CHART_TOP) * 1.25)
    axes.set_ylabel("time / fastest peer's time (lower is faster)")
    axes.set_xticks(range(len(rows)), [row["name"] for row in rows], rotation=30, ha="right")
    axes.set_title(title, fontsize=10, pad=28)
    axes.legend(ncols=len(libs), fontsize=8, loc="lower center", bbox_to_anchor=(0.5, 1.0),
                frameon=False)


def plot_throughput(axes: Any, case: dict[str, Any], title: str | None) -> None:
    """One group per library, one bar per mode, in operations per second."""
    results = case["results"]
    libs = [name for name in LIBRARIES if name in results]
    width = 0.8 / len(MODES)
    hatches = {"one_thread": "", "shared_gil": "//", "subinterpreters": ".."}
    for index, mode in enumerate(MODES):
        for position, name in enumerate(libs):
            x = position - 0.4 + width * (index + 0.5)
            value = rate(results, name, mode)
            if value is None:
                axes.text(x, 0, "n/a", rotation=90, ha="center", va="bottom", fontsize=7)
                continue
            bars = axes.bar([x], [value], width, color=colour(name), hatch=hatches[mode],
                            edgecolor="black" if name == "quarvel" else "white", linewidth=0.6,
                            label=MODE_TITLES[mode] if position == 0 else None)
            axes.bar_label(bars, labels=[f"{value:.0f}"], fontsize=6.5, padding=2)
    axes.set_ylabel("operations per second")
    axes.set_xticks(range(len(libs)), libs)
    axes.margins(y=0.15)
    heading = f"{case['name']}: one operation = {case['operation']}; bars: "
    heading += ", ".join(f"{MODE_TITLES[mode]} ({hatches[mode] or 'plain'})" for mode in MODES)
    axes.set_title((title + "\n" if title else "") + heading, fontsize=8)


# ----------------------------------------------------------------------------- main


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"up to {QUICK['rounds']} rounds of ~{QUICK['target_ms']:g} ms"
                        " samples: about a minute")
    parser.add_argument("--filter", metavar="SUBSTR",
                        help="only the cases whose name holds SUBSTR")
    parser.add_argument("--rounds", type=int, metavar="N",
                        help=f"rounds per timed case, however long they take (default up to "
                        f"{FULL['rounds']}, up to {QUICK['rounds']} with --quick)")
    args = parser.parse_args()
    mode = QUICK if args.quick else FULL
    rounds = args.rounds or mode["rounds"]
    if rounds < 1:
        parser.error("--rounds must be at least 1")
    schedule = Schedule(rounds, mode["target_ms"] / 1e3,
                        None if args.rounds else mode["case_seconds"], mode["min_rounds"])
    started = time.perf_counter()

    modules, missing = import_libraries()
    cases: list[Case] = []
    skipped: list[str] = []
    for source in CASE_SOURCES:
        try:
            cases += source(modules)
        except Skip as skip:
            skipped.append(str(skip))
    if args.filter:
        cases = [case for case in cases if args.filter in case.name]
    run_throughput = not args.filter or args.filter in THROUGHPUT_NAME
    if not cases and not run_throughput:
        parser.error(f"no case name holds {args.filter!r}")

    have_quarvel = "quarvel" in modules
    versions = {name: version_of(module) for name, module in modules.items()}
    header = [
        f"quarvel benchmark ({'quick' if args.quick else 'full'}), "
        f"{datetime.datetime.now().isoformat(timespec='seconds')}",
        f"Python {platform.python_version()} on {platform.machine()} {platform.system()}, "
        f"{os.cpu_count()} CPUs",
        "Libraries: "
        + ", ".join(f"{name} {versions[name]}" for name in LIBRARIES if name in modules),
    ]
    if have_quarvel:
        header.append(f"quarvel from {pathlib.Path(modules['quarvel'].__file__).parent}")
    else:
        header.append(f"quarvel is missing ({missing['quarvel']}): timing the peers only")
    header += [f"{name} is missing ({missing[name]})" for name in PEERS if name in missing]
    header += skipped
    header += [
        f"Method: {len(cases)} cases x {rounds} rounds"
        + ("" if args.rounds else f" (fewer, down to {min(rounds, mode['min_rounds'])}, where they"
           f" would take over {mode['case_seconds']:g} s)")
        + ";",
        "        in every round the libraries take turns, one sample each. A sample runs",
        f"        ~{mode['target_ms']:g} ms of calls, at least one (the count is calibrated once"
        " per library",
        "        and case); the time is the median per call.",
        "        The garbage collector is disabled during each timed sample.",
        "        Memory: of one separate, untimed call, the tracemalloc peak (Python's",
        "        allocators only) and the growth of the resident set's high-water mark.",
    ]
    if run_throughput:
        header += [
            f"        Throughput: {mode['throughput_rounds']} rounds in which each library runs"
            f" 1 thread, 2 threads",
            "        in the main interpreter and 2 threads in 2 sub-interpreters, each thread"
            f" working ~{mode['throughput_ms']:g} ms.",
        ]
    print("\n".join(header) + "\n", flush=True)

    progress = Progress()
    rows = []
    try:
        for number, case in enumerate(cases, 1):
            label = f"[{number}/{len(cases)}] {case.name}:"
            rows.append(summarise(case, *run_case(case, schedule, progress, label)))
            gc.collect()
    finally:
        progress.clear()
    reports = [tables(rows, have_quarvel)] if rows else []
    if reports:
        print(reports[0], flush=True)

    throughput = None
    if run_throughput:
        try:
            throughput = throughput_case(modules, mode["throughput_rounds"],
                                         mode["throughput_ms"] / 1e3, progress)
        except Skip as skip:
            reports.append(str(skip))
        else:
            reports.append(throughput_table(throughput))
        finally:
            progress.clear()
        print(("\n" if rows else "") + reports[-1], flush=True)

    elapsed = time.perf_counter() - started
    OUTPUT.mkdir(parents=True, exist_ok=True)
    record = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "mode": "quick" if args.quick else "full",
        "filter": args.filter,
        "rounds": rounds,
        "target_seconds_per_sample": schedule.target,
        "case_seconds": schedule.case_seconds,
        "gc": "disabled during each timed sample",
        "python": sys.version,
        "machine": {"platform": platform.platform(), "cpus": os.cpu_count()},
        "libraries": versions,
        "missing": missing,
        "skipped": skipped,
        "seconds": elapsed,
        "units": "seconds per call; peak_bytes from tracemalloc, rss_peak_bytes from VmHWM;"
                 " ratios are quarvel / peer",
        "cases": rows,
        "throughput": throughput,
    }
    json_path = OUTPUT / "results.json"
    json_path.write_text(json.dumps(record, indent=2) + "\n")
    fenced = "```text\n" + "\n".join(header) + "\n```"
    markdown_path = OUTPUT / "results.md"
    markdown_path.write_text(fenced + "\n\n" + "\n\n".join(reports) + "\n")
    title = (f"quarvel vs peers, {record['mode']} run, Python {platform.python_version()}, "
             f"median time per call / fastest peer")
    png_path = OUTPUT / "results.png"
    failure = plot(rows, throughput, png_path, title)
    print()
    saved = [json_path, markdown_path] + ([] if failure else [png_path])
    print("Saved " + ", ".join(str(path.relative_to(PROJECT)) for path in saved)
          + (f" ({failure})" if failure else ""))
    print(f"Took {time.perf_counter() - started:.0f} s.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
