"""Entry point of `python -m bench`: runs the cases, prints the tables, saves them in build/bench/."""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import os
import pathlib
import platform
import sys
import time
from typing import Any

from . import chart, documents, libraries, memory, report, throughput
from .cases import CASE_SOURCES, Case, Skip
from .progress import Progress
from .timing import FULL, QUICK, Schedule, Settings, run_case

OUTPUT = documents.PROJECT / "build" / "bench"


def parse_arguments() -> tuple[argparse.Namespace, Settings, Schedule]:
    parser = argparse.ArgumentParser(prog="python -m bench",
                                     description=sys.modules["bench"].__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"up to {QUICK.rounds} rounds of ~{QUICK.target_ms:g} ms samples:"
                        " a minute or two")
    parser.add_argument("--filter", metavar="SUBSTR", help="only the cases whose name holds SUBSTR")
    parser.add_argument("--rounds", type=int, metavar="N",
                        help=f"rounds per timed case, however long they take (default up to"
                        f" {FULL.rounds}, up to {QUICK.rounds} with --quick)")
    args = parser.parse_args()
    settings = QUICK if args.quick else FULL
    rounds = args.rounds or settings.rounds
    if rounds < 1:
        parser.error("--rounds must be at least 1")
    schedule = Schedule(rounds, settings.target_ms / 1e3,
                        None if args.rounds else settings.case_seconds, settings.min_rounds)
    return args, settings, schedule


def selected(name: str, wanted: str | None) -> bool:
    return not wanted or wanted in name


def collect_cases(modules: dict[str, Any], wanted: str | None) -> tuple[list[Case], list[str]]:
    cases: list[Case] = []
    skipped: list[str] = []
    for source in CASE_SOURCES:
        try:
            cases += source(modules)
        except Skip as skip:
            skipped.append(str(skip))
    return [case for case in cases if selected(case.name, wanted)], skipped


def header_lines(args: argparse.Namespace, settings: Settings, schedule: Schedule,
                 modules: dict[str, Any], missing: dict[str, str], skipped: list[str],
                 cases: int) -> list[str]:
    versions = {name: libraries.version_of(module) for name, module in modules.items()}
    lines = [
        f"quarvel benchmark ({settings.name}), {datetime.datetime.now().isoformat(timespec='seconds')}",
        f"Python {platform.python_version()} on {platform.machine()} {platform.system()},"
        f" {os.cpu_count()} CPUs",
        "Libraries: " + ", ".join(f"{name} {versions[name]}" for name in libraries.NAMES
                                  if name in modules),
    ]
    if "quarvel" in modules:
        lines.append(f"quarvel from {pathlib.Path(modules['quarvel'].__file__).parent}")
    else:
        lines.append(f"quarvel is missing ({missing['quarvel']}): timing the others only")
    lines += [f"{name} is missing ({missing[name]})" for name in libraries.NAMES[1:]
              if name in missing]
    lines += skipped
    fewer = ("" if schedule.case_seconds is None else
             f" (fewer, down to {min(schedule.rounds, schedule.min_rounds)}, where they would"
             f" take over {schedule.case_seconds:g} s)")
    lines += [
        f"Method: {cases} cases x {schedule.rounds} rounds{fewer};",
        "        in every round the libraries take turns, one sample each with the collector",
        f"        in its default state and one with it off. A sample runs ~{settings.target_ms:g} ms"
        " of calls,",
        "        at least one (the count is calibrated once per library and case); the time is",
        "        the median per call. marshal is a reference (object creation alone), not a peer.",
        "        Memory: of one separate, untimed call, the tracemalloc peak (Python's allocators",
        "        only) and the growth of the resident set's high-water mark; page faults from",
        "        getrusage over the timed samples.",
        f"        Large document: one call per fresh process. Throughput: {settings.throughput_rounds}"
        " rounds of 1 thread,",
        "        2 threads in the main interpreter and 2 threads in 2 sub-interpreters, each thread",
        f"        working ~{settings.throughput_ms:g} ms.",
    ]
    return lines


def run_cases(cases: list[Case], schedule: Schedule, progress: Progress) -> list[dict[str, Any]]:
    rows = []
    try:
        for number, case in enumerate(cases, 1):
            label = f"[{number}/{len(cases)}] {case.name}:"
            started = time.perf_counter()
            rows.append(report.summarise(case, *run_case(case, schedule, progress, label)))
            progress.done(f"{label} {rows[-1]['rounds']} rounds in"
                          f" {time.perf_counter() - started:.1f} s")
            gc.collect()
    finally:
        progress.clear()
    return rows


def save(record: dict[str, Any], header: list[str], reports: list[str],
         started: float) -> None:
    OUTPUT.mkdir(parents=True, exist_ok=True)
    json_path = OUTPUT / "results.json"
    json_path.write_text(json.dumps(record, indent=2) + "\n")
    markdown_path = OUTPUT / "results.md"
    fenced = "```text\n" + "\n".join(header) + "\n```"
    markdown_path.write_text(fenced + "\n\n" + "\n\n".join(reports) + "\n")
    title = (f"quarvel vs peers, {record['mode']} run, Python {platform.python_version()},"
             f" median time per call / fastest peer's, collector on")
    png_path = OUTPUT / "results.png"
    failure = chart.plot(record["cases"], record["throughput"], png_path, title)
    saved = [json_path, markdown_path] + ([] if failure else [png_path])
    print("\nSaved " + ", ".join(str(path.relative_to(documents.PROJECT)) for path in saved)
          + (f" ({failure})" if failure else ""))
    print(f"Took {time.perf_counter() - started:.0f} s.")


def main() -> int:
    args, settings, schedule = parse_arguments()
    started = time.perf_counter()
    modules, missing = libraries.import_libraries()
    cases, skipped = collect_cases(modules, args.filter)
    run_large = selected(documents.LARGE.name, args.filter)
    run_throughput = selected(throughput.NAME, args.filter)
    if not (cases or run_large or run_throughput):
        sys.exit(f"python -m bench: no case name holds {args.filter!r}")
    header = header_lines(args, settings, schedule, modules, missing, skipped, len(cases))
    print("\n".join(header) + "\n", flush=True)

    progress = Progress()
    rows = run_cases(cases, schedule, progress)
    reports = report.case_tables(rows) if rows else []
    if reports:
        print("\n\n".join(reports), flush=True)

    large = None
    if run_large:
        large = memory.large_document_case(modules, progress)
        reports.append(report.large_table(large))
        print("\n" + reports[-1], flush=True)

    throughput_case = None
    if run_throughput:
        try:
            throughput_case = throughput.throughput_case(
                modules, settings.throughput_rounds, settings.throughput_ms / 1e3, progress)
            reports.append(report.throughput_table(throughput_case))
        except Skip as skip:
            reports.append(str(skip))
        finally:
            progress.clear()
        print("\n" + reports[-1], flush=True)

    record = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "mode": settings.name,
        "filter": args.filter,
        "rounds": schedule.rounds,
        "target_seconds_per_sample": schedule.target,
        "case_seconds": schedule.case_seconds,
        "collector": "each sample taken in the default state (on) and with the collector off",
        "python": sys.version,
        "machine": {"platform": platform.platform(), "cpus": os.cpu_count()},
        "libraries": {name: libraries.version_of(module) for name, module in modules.items()},
        "missing": missing,
        "skipped": skipped,
        "documents": [{"name": document.name, "shape": document.shape, "source": document.source}
                      for document in (*documents.TIMED, documents.LARGE)],
        "units": "seconds per call; peak_bytes from tracemalloc, rss_peak_bytes from VmHWM;"
                 " minor_faults per call; ratios are quarvel / other",
        "cases": rows,
        "large_document": large,
        "throughput": throughput_case,
    }
    save(record, header, reports, started)
    return 0


if __name__ == "__main__":
    sys.exit(main())
