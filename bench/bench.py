"""Benchmark of quarvel against the peer JSON libraries: time per call, ratios and peak memory.

Run with ./dev bench [--quick] [--filter SUBSTR] [--rounds N]. Each case is a set of zero-argument
calls, one per library, on the same input. The libraries take turns within every round
(A B C ... A B C ...) so that slow drift of a shared machine falls on all of them alike; each
sample runs enough calls to last a few milliseconds, calibrated once per library and case, with
the garbage collector off; the reported time is the median per call over the rounds. Peak memory
is the tracemalloc peak of one further call, taken apart from the timing.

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
import time
import tracemalloc
from dataclasses import dataclass, field
from typing import Any, Callable

PROJECT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = PROJECT.parent / "shared" / "corpus" / "bench"
OUTPUT = PROJECT / "build" / "bench"
DOCUMENTS = ("canada.json", "citm_catalog.json", "twitter.json")

# Column order of every table; a case may leave out libraries that lack its operation.
LIBRARIES = ("quarvel", "json", "ujson", "rapidjson", "simplejson", "msgspec")
PEERS = LIBRARIES[1:]

QUICK = {"rounds": 15, "target_ms": 2.0}
FULL = {"rounds": 100, "target_ms": 5.0}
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


# Extension point: each entry takes the imported libraries and returns a list of Case objects.
# Further workloads (numpy arrays against json.dumps(a.tolist()) and msgspec, or throughput
# across sub-interpreters) are added by appending a function here.
CASE_SOURCES: list[Callable[[dict[str, Any]], list[Case]]] = [document_cases]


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


def calibrate(call: Callable[[], Any], target: float) -> int:
    """Calls per sample so that a sample lasts about `target` seconds (at least one call)."""
    calls = 1
    while True:
        per_call = sample(call, calls)
        if per_call * calls >= target / 4 or calls >= 1 << 24:
            return max(1, round(target / per_call))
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


def run_case(
    case: Case, rounds: int, target: float, progress: Progress, label: str
) -> dict[str, dict[str, Any]]:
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

    for name in timed:
        progress.show(f"{label} calibrating {name}")
        results[name]["calls_per_sample"] = calibrate(case.calls[name], target)
        results[name]["samples"] = []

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
        entry["peak_bytes"] = peak_memory(case.calls[name])
    return results


def summarise(case: Case, results: dict[str, dict[str, Any]]) -> dict[str, Any]:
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
        "results": results,
        "notes": case.notes,
        "fastest_peer": fastest,
        "quarvel_ratio": ratios,
        "quarvel_vs_fastest": ratios.get(fastest) if fastest else None,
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


def memory_cell(entry: dict[str, Any] | None) -> str:
    if entry is None:
        return "–"
    if "peak_bytes" not in entry:
        return "n/a"
    return three_digits(entry["peak_bytes"] / 2**20)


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
    header = ["case", *libs, "quarvel / fastest", "fastest peer"]
    body = [
        [
            row["name"],
            *(time_cell(row["results"].get(name)) for name in libs),
            ratio_cell(row, row["fastest_peer"]) if have_quarvel else "n/a",
            row["fastest_peer"] or "n/a",
        ]
        for row in rows
    ]
    parts.append(markdown(header, body, text_columns=(0, -1)))

    if have_quarvel:
        parts += ["", "quarvel time / peer time (< 1: quarvel faster)", ""]
        body = [[row["name"], *(ratio_cell(row, peer) for peer in peers)] for row in rows]
        parts.append(markdown(["case", *peers], body))

    parts += ["", "Peak memory of one call (MiB, tracemalloc)", ""]
    body = [[row["name"], *(memory_cell(row["results"].get(name)) for name in libs)]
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


def plot(rows: list[dict[str, Any]], path: pathlib.Path, title: str) -> str | None:
    """Bar chart: one group per case, one bar per library, time / fastest peer time.

    The scale is linear so bar heights compare directly; it stops at CHART_TOP times the fastest
    peer, and taller bars are cut there and labelled with their value.
    """
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        return f"no chart: {error}"
    libs = columns(rows)
    width = 0.8 / len(libs)
    figure, axes = plt.subplots(figsize=(max(8.0, 1.1 * len(rows) + 2), 5.5))
    colours = plt.get_cmap("tab10").colors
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
        bars = axes.bar(xs, shown, width, label=name, color=colours[index % len(colours)],
                        edgecolor="black" if quarvel else "none", linewidth=0.8)
        for bar, bad in zip(bars, wrong):
            if bad:
                bar.set_hatch("xx")
        labels = [
            f"{y:.2f}" + (" wrong" if bad else "") if quarvel or bad or y > CHART_TOP else ""
            for y, bad in zip(ys, wrong)
        ]
        axes.bar_label(bars, labels=labels, fontsize=6.5, padding=2,
                       fontweight="bold" if quarvel else "normal")
    axes.axhline(1.0, color="grey", linewidth=0.8, linestyle="--")
    axes.set_ylim(0, min(tallest, CHART_TOP) * 1.12)
    axes.set_ylabel("time / fastest peer's time (lower is faster)")
    axes.set_xticks(range(len(rows)), [row["name"] for row in rows], rotation=30, ha="right")
    axes.set_title(title, fontsize=10, pad=28)
    axes.legend(ncols=len(libs), fontsize=8, loc="lower center", bbox_to_anchor=(0.5, 1.0),
                frameon=False)
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    plt.close(figure)
    return None


# ----------------------------------------------------------------------------- main


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"{QUICK['rounds']} rounds of ~{QUICK['target_ms']:g} ms samples")
    parser.add_argument("--filter", metavar="SUBSTR",
                        help="only the cases whose name holds SUBSTR")
    parser.add_argument("--rounds", type=int, metavar="N",
                        help=f"rounds per case (default {FULL['rounds']}, "
                        f"{QUICK['rounds']} with --quick)")
    args = parser.parse_args()
    mode = QUICK if args.quick else FULL
    rounds = args.rounds or mode["rounds"]
    if rounds < 1:
        parser.error("--rounds must be at least 1")
    target = mode["target_ms"] / 1e3
    started = time.perf_counter()

    modules, missing = import_libraries()
    cases = [case for source in CASE_SOURCES for case in source(modules)]
    if args.filter:
        cases = [case for case in cases if args.filter in case.name]
        if not cases:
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
    header += [
        f"Method: {len(cases)} cases x {rounds} rounds; in every round the libraries take turns,",
        f"        one sample each. A sample runs ~{mode['target_ms']:g} ms of calls (the count is",
        "        calibrated once per library and case); the time is the median per call.",
        "        The garbage collector is disabled during each timed sample.",
        "        Peak memory: tracemalloc peak of one separate, untimed call (allocations",
        "        through Python's allocators only).",
    ]
    print("\n".join(header) + "\n", flush=True)

    progress = Progress()
    rows = []
    try:
        for number, case in enumerate(cases, 1):
            label = f"[{number}/{len(cases)}] {case.name}:"
            rows.append(summarise(case, run_case(case, rounds, target, progress, label)))
            gc.collect()
    finally:
        progress.clear()

    elapsed = time.perf_counter() - started
    report = tables(rows, have_quarvel)
    print(report)

    OUTPUT.mkdir(parents=True, exist_ok=True)
    record = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "mode": "quick" if args.quick else "full",
        "filter": args.filter,
        "rounds": rounds,
        "target_seconds_per_sample": target,
        "gc": "disabled during each timed sample",
        "python": sys.version,
        "machine": {"platform": platform.platform(), "cpus": os.cpu_count()},
        "libraries": versions,
        "missing": missing,
        "seconds": elapsed,
        "units": "seconds per call; peak_bytes from tracemalloc; ratios are quarvel / peer",
        "cases": rows,
    }
    json_path = OUTPUT / "results.json"
    json_path.write_text(json.dumps(record, indent=2) + "\n")
    fenced = "```text\n" + "\n".join(header) + "\n```"
    (OUTPUT / "results.md").write_text(fenced + "\n\n" + report + "\n")
    title = (f"quarvel vs peers, {record['mode']} run, Python {platform.python_version()}, "
             f"median time per call / fastest peer")
    png_path = OUTPUT / "results.png"
    failure = plot(rows, png_path, title)
    print()
    saved = [json_path, OUTPUT / "results.md"] + ([] if failure else [png_path])
    print("Saved " + ", ".join(str(path.relative_to(PROJECT)) for path in saved)
          + (f" ({failure})" if failure else ""))
    print(f"Took {time.perf_counter() - started:.0f} s.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
