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
                        None if args.rounds else settings.case_seconds, settings.min_rounds,
                        settings.memory)
    return args, settings, schedule


def selected(name: str, wanted: str | None) -> bool:
    return not wanted or wanted in name


def header_lines(settings: Settings, schedule: Schedule, modules: dict[str, Any],
                 missing: dict[str, str]) -> list[str]:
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
    fewer = ("" if schedule.case_seconds is None else
             f" (fewer, down to {min(schedule.rounds, schedule.min_rounds)}, where they would"
             f" take over {schedule.case_seconds:g} s)")
    lines += [
        f"Method: each case runs {schedule.rounds} rounds{fewer};",
        "        in every round the libraries take turns, one sample each with the collector",
        f"        in its default state and one with it off. A sample runs ~{settings.target_ms:g} ms"
        " of calls,",
        "        at least one (the count is calibrated once per library and case); the time is",
        "        the median per call. marshal is a reference (object creation alone), not a peer.",
        "        Page faults: from getrusage over the timed samples."
        + ("" if schedule.memory else " No memory figures per case in this run."),
        *(["        Memory: of one separate, untimed call, the tracemalloc peak (Python's",
           "        allocators only) and the growth of the resident set's high-water mark."]
          if schedule.memory else []),
        "        Large document: " + (f"one call per fresh process, {memory.LARGE_ROUNDS} rounds"
                                     " of turned order, medians." if settings.large_document
                                     else f"only with --filter {documents.LARGE.name}.")
        + f" Throughput: {settings.throughput_rounds} rounds of 1 thread,",
        "        2 threads in the main interpreter and 2 threads in 2 sub-interpreters, each thread",
        f"        working ~{settings.throughput_ms:g} ms.",
    ]
    return lines


def run_cases(modules: dict[str, Any], wanted: str | None, schedule: Schedule,
              progress: Progress) -> tuple[list[dict[str, Any]], list[str]]:
    """Makes each group of cases in turn and runs those selected; returns their records and why
    groups were skipped."""
    rows: list[dict[str, Any]] = []
    skipped: list[str] = []
    try:
        for source in CASE_SOURCES:
            for group in source(modules):
                try:
                    cases = [case for case in group() if selected(case.name, wanted)]
                except Skip as skip:
                    skipped.append(str(skip))
                    progress.done(str(skip))
                    continue
                for case in cases:
                    rows.append(run_one(case, schedule, progress, len(rows) + 1))
                del cases
                gc.collect()
    finally:
        progress.clear()
    return rows, skipped


def run_one(case: Case, schedule: Schedule, progress: Progress, number: int) -> dict[str, Any]:
    label = f"[{number}] {case.name}:"
    started = time.perf_counter()
    row = report.summarise(case, *run_case(case, schedule, progress, label))
    progress.done(f"{label} {row['rounds']} rounds in {time.perf_counter() - started:.1f} s")
    return row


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
    header = header_lines(settings, schedule, modules, missing)
    print("\n".join(header) + "\n", flush=True)

    progress = Progress()
    rows, skipped = run_cases(modules, args.filter, schedule, progress)
    reports = skipped + (report.case_tables(rows) if rows else [])
    if reports:
        print("\n\n".join(reports), flush=True)

    large = None
    # A quick run measures the large document only when the filter names it.
    wanted_large = settings.large_document or bool(args.filter)
    if wanted_large and selected(documents.LARGE.name, args.filter):
        large = memory.large_document_case(modules, progress)
        reports.append(report.large_table(large))
        print("\n" + reports[-1], flush=True)

    throughput_case = None
    if selected(throughput.NAME, args.filter):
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
