"""Memory: tracemalloc peak and resident-set growth of one call, and the large document measured
one call per fresh process, in several rounds (resident-set growth, minor page faults, time).

Run as `python -m bench.memory OPERATION LIBRARY JSON_PATH VALUE_PATH`, it is that fresh process:
it makes the input, measures one call and prints the figures as JSON.
"""

from __future__ import annotations

import gc
import json
import marshal
import pathlib
import resource
import statistics
import subprocess
import sys
import time
import tracemalloc
from typing import Any, Callable

from . import documents, libraries
from .progress import Progress

# The fresh-process operations: the library function each calls.
LARGE_OPERATIONS = ("loads", "dumps")
# quarvel's growth over msgspec's on loads of the large document should stay within this.
RSS_TARGET = 1.1
# Fresh processes per library and operation on the large document, the libraries' order turned
# from round to round: the first process of a run often meets memory the system has not touched
# for long (on a virtual machine, pages the host has yet to back), at several times the cost of
# the later ones, and a fixed order would give that to the same library every time.
LARGE_ROUNDS = 3


def tracemalloc_peak(call: Callable[[], Any]) -> int:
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


def rss_growth(call: Callable[[], Any]) -> dict[str, Any]:
    """Growth in bytes of the resident set's high-water mark over one call, the call's minor
    page faults and its seconds; the growth is None where /proc cannot tell it.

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
    except OSError:
        before = None
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    growth = None if before is None else max(0, status_bytes("VmHWM") - before)
    del result
    return {"rss_peak_bytes": growth, "minor_faults": faults, "seconds": seconds}


def one_call(call: Callable[[], Any]) -> dict[str, Any]:
    """Peak memory of one further, untimed call: resident-set growth, then tracemalloc (whose
    own bookkeeping would add to the resident set)."""
    return {"rss_peak_bytes": rss_growth(call)["rss_peak_bytes"],
            "peak_bytes": tracemalloc_peak(call)}


def value_file(document: documents.Document) -> pathlib.Path:
    """The document's value in marshal form beside it, written once: a fresh process reads it
    far faster than it would parse the JSON."""
    path = document.path()
    target = path.with_suffix(".marshal")
    if not target.is_file() or target.stat().st_mtime < path.stat().st_mtime:
        partial = target.with_suffix(".partial")
        partial.write_bytes(marshal.dumps(json.loads(path.read_bytes())))
        partial.rename(target)
    return target


def fresh_call(operation: str, name: str, json_path: str, value_path: str) -> dict[str, Any]:
    """In this process: makes the library's input, then measures one call of the operation with
    the collector off. In its default state the collector would scan the growing heap again and
    again, which on this size takes up to minutes for some peers and changes no memory figure."""
    library = libraries.BY_NAME[name]
    function = libraries.bound(name, operation)
    if operation == "dumps":
        argument = marshal.loads(pathlib.Path(value_path).read_bytes())
    elif library.encode_input is libraries.json_input:
        argument = pathlib.Path(json_path).read_bytes()
    else:
        value = marshal.loads(pathlib.Path(value_path).read_bytes())
        argument = library.encode_input(b"", value)
        del value
    gc.disable()
    return rss_growth(lambda: function(argument))


def large_document_case(modules: dict[str, Any], progress: Progress) -> dict[str, Any]:
    """loads and dumps of the large document, each library in LARGE_ROUNDS fresh processes per
    operation; each figure is the median of its rounds."""
    document = documents.LARGE
    progress.show(f"[{document.name}] making the document")
    json_path = document.path()
    value_path = value_file(document)
    results: dict[str, dict[str, Any]] = {operation: {} for operation in LARGE_OPERATIONS}
    for operation in LARGE_OPERATIONS:
        names = [library.name for library in libraries.LIBRARIES
                 if library.name in modules and libraries.binder(library, operation) is not None]
        runs: dict[str, list[dict[str, Any]]] = {name: [] for name in names}
        for round_index in range(LARGE_ROUNDS):
            turn = round_index % len(names) if names else 0
            for name in names[turn:] + names[:turn]:
                progress.show(f"[{document.name}] {operation} {name} in a fresh process"
                              f" ({round_index + 1} of {LARGE_ROUNDS})")
                runs[name].append(measure_in_fresh_process(operation, name, json_path, value_path))
        for name, entries in runs.items():
            results[operation][name] = median_entry(entries)
        progress.done(f"[{document.name}] {operation}: done")
    growth = {name: entry.get("rss_peak_bytes") for name, entry in results["loads"].items()}
    quarvel, peer = growth.get("quarvel"), growth.get(libraries.TARGET_PEER)
    return {
        "name": document.name,
        "shape": document.shape,
        "bytes": json_path.stat().st_size,
        "rounds": LARGE_ROUNDS,
        "results": results,
        "loads_rss_vs_target_peer": quarvel / peer if quarvel and peer else None,
        "rss_target": RSS_TARGET,
    }


def median_entry(entries: list[dict[str, Any]]) -> dict[str, Any]:
    """The median of each figure of a library's rounds; the first failure when one failed."""
    failed = [entry for entry in entries if entry["status"] != "ok"]
    if failed:
        return failed[0]
    figures = {}
    for key in ("seconds", "rss_peak_bytes", "minor_faults"):
        values = [entry[key] for entry in entries]
        figures[key] = None if None in values else statistics.median(values)
    return {"status": "ok", **figures, "rounds": [entry["seconds"] for entry in entries]}


def measure_in_fresh_process(operation: str, name: str, json_path: pathlib.Path,
                             value_path: pathlib.Path) -> dict[str, Any]:
    argv = [sys.executable, "-m", "bench.memory", operation, name, str(json_path), str(value_path)]
    done = subprocess.run(argv, cwd=documents.PROJECT, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines() or [f"exit status {done.returncode}"]
        return {"status": "n/a", "reason": lines[-1]}
    return {"status": "ok", **json.loads(done.stdout)}


if __name__ == "__main__":
    print(json.dumps(fresh_call(*sys.argv[1:])))
