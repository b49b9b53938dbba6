"""Results: quarvel's ratios and targets per case, and the Markdown tables of a run."""

from __future__ import annotations

from typing import Any

from . import libraries, throughput
from .cases import FASTEST, Case
from .timing import COLLECTOR_TITLES

MIB = 2**20


def summarise(case: Case, results: dict[str, dict[str, Any]], rounds: int) -> dict[str, Any]:
    """The case's record: per collector mode, the fastest right peer, quarvel's time over each
    other library's, and whether each target is met."""
    modes = {}
    for mode in next((entry["modes"] for entry in results.values() if "modes" in entry), {}):
        times = {name: entry["modes"][mode]["median"] for name, entry in results.items()
                 if "modes" in entry}
        peers = {name: time for name, time in times.items()
                 if name in libraries.PEERS and results[name]["status"] == "ok"}
        fastest = min(peers, key=peers.get) if peers else None
        ratios = ({name: times["quarvel"] / time for name, time in times.items()
                   if name != "quarvel"} if "quarvel" in times else {})
        targets = []
        for target in case.targets:
            against = fastest if target.against == FASTEST else target.against
            ratio = ratios.get(against) if against else None
            targets.append({"against": target.against, "library": against, "limit": target.limit,
                            "ratio": ratio, "met": None if ratio is None else ratio <= target.limit})
        modes[mode] = {"fastest_peer": fastest, "ratios": ratios, "targets": targets}
    return {"name": case.name, "rounds": rounds, "results": results, "notes": case.notes,
            "modes": modes}


def three_digits(value: float) -> str:
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    if value >= 1:
        return f"{value:.2f}"
    # Three significant digits below 1 as well: a small document's call takes microseconds.
    return f"{value:.3g}"


def time_cell(entry: dict[str, Any] | None, mode: str) -> str:
    if entry is None:
        return "–"
    if "modes" not in entry:
        return "n/a"
    text = three_digits(entry["modes"][mode]["median"] * 1e3)
    return text + " (wrong)" if entry["status"] == "wrong" else text


def ratio_cell(row: dict[str, Any], mode: str, other: str | None) -> str:
    quarvel = row["results"].get("quarvel")
    if quarvel is None or "modes" not in quarvel or other is None:
        return "n/a"
    ratios = row["modes"][mode]["ratios"]
    if other not in ratios:
        return "–" if other not in row["results"] else "n/a"
    text = f"{ratios[other]:.2f}"
    return text + " (wrong)" if quarvel["status"] == "wrong" else text


def targets_cell(row: dict[str, Any], mode: str) -> str:
    """'met', or each missed or unmeasured target as 'against ≤ limit: ratio'."""
    missed = []
    for target in row["modes"][mode]["targets"]:
        if target["met"]:
            continue
        ratio = "n/a" if target["ratio"] is None else f"{target['ratio']:.2f}"
        missed.append(f"{target['against']} ≤ {target['limit']:g}: {ratio}")
    if not row["modes"][mode]["targets"]:
        return ""
    return "; ".join(missed) if missed else "met"


def size_cell(value: int | None) -> str:
    return "n/a" if value is None else three_digits(value / MIB)


def markdown(header: list[str], rows: list[list[str]], text_columns: tuple[int, ...] = (0,)) -> str:
    """A Markdown table padded to line up on a terminal; numbers right-aligned."""
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    left = [i in text_columns or i - len(header) in text_columns for i in range(len(header))]
    lines = ["| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |"]
    rule = ["-" * w if is_text else "-" * (w - 1) + ":" for w, is_text in zip(widths, left)]
    lines.append("| " + " | ".join(rule) + " |")
    for row in rows:
        cells = [c.ljust(w) if is_text else c.rjust(w) for c, w, is_text in zip(row, widths, left)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def columns(rows: list[dict[str, Any]]) -> list[str]:
    present = {name for row in rows for name in row["results"]}
    return [name for name in libraries.NAMES if name in present]


def time_table(rows: list[dict[str, Any]], mode: str) -> str:
    libs = columns(rows)
    peer, reference = libraries.TARGET_PEER, libraries.REFERENCES[0]
    rows = [row for row in rows if mode in row["modes"]]
    title = (f"Median time per call (ms), {COLLECTOR_TITLES[mode]}. The ratios are quarvel's time"
             f" over another's (< 1: quarvel faster); targets lists each one missed.")
    header = ["case", *libs, f"quarvel / {peer}", "quarvel / fastest", "fastest peer",
              f"quarvel / {reference}", "targets", "rounds"]
    body = [
        [
            row["name"],
            *(time_cell(row["results"].get(name), mode) for name in libs),
            ratio_cell(row, mode, peer),
            ratio_cell(row, mode, row["modes"][mode]["fastest_peer"]),
            row["modes"][mode]["fastest_peer"] or "n/a",
            ratio_cell(row, mode, reference),
            targets_cell(row, mode),
            str(row["rounds"]),
        ]
        for row in rows
    ]
    return title + "\n\n" + markdown(header, body, text_columns=(0, -4, -2))


def peer_ratio_table(rows: list[dict[str, Any]], mode: str) -> str:
    peers = [name for name in columns(rows) if name != "quarvel"]
    body = [[row["name"], *(ratio_cell(row, mode, name) for name in peers)]
            for row in rows if mode in row["modes"]]
    return (f"quarvel time / each other library's time, {COLLECTOR_TITLES[mode]}"
            " (< 1: quarvel faster)\n\n" + markdown(["case", *peers], body))


def per_library_table(rows: list[dict[str, Any]], title: str, cell: Any) -> str:
    """One cell per case and library; empty when no row has figures."""
    if not rows:
        return ""
    libs = columns(rows)
    body = [[row["name"], *(cell(row["results"].get(name)) for name in libs)] for row in rows]
    return title + "\n\n" + markdown(["case", *libs], body)


def memory_tables(rows: list[dict[str, Any]]) -> list[str]:
    def field(key: str) -> Any:
        return lambda entry: "–" if entry is None else size_cell(entry.get(key))

    def faults(entry: dict[str, Any] | None) -> str:
        if entry is None:
            return "–"
        if "modes" not in entry:
            return "n/a"
        count = entry["modes"]["off"]["minor_faults"]
        return f"{count:.0f}" if count >= 10 else f"{count:.2g}"

    measured = [row for row in rows
                if any("peak_bytes" in entry for entry in row["results"].values())]
    in_process = [row for row in rows if "off" in row["modes"]]
    return [
        per_library_table(measured, "Peak memory of one call (MiB, tracemalloc: Python's allocators"
                          " only, so the raw malloc of C extensions is not counted)",
                          field("peak_bytes")),
        per_library_table(measured, "Peak resident-set growth of one call (MiB: every allocation,"
                          " but page-granular and only what did not reuse memory the process"
                          " already held)", field("rss_peak_bytes")),
        per_library_table(in_process, "Minor page faults per call (mean over the samples, collector"
                          " off): pages first touched, each a trip into the kernel",
                          faults),
    ]


def large_table(case: dict[str, Any]) -> str:
    """Each library's loads and dumps of the large document, one fresh process per call, the
    median of the rounds."""
    operations = list(case["results"])
    header = ["library"]
    for operation in operations:
        header += [f"{operation} s", f"{operation} RSS growth MiB", f"{operation} minor faults"]
    body = []
    for name in libraries.NAMES:
        if not any(name in case["results"][operation] for operation in operations):
            continue
        cells = [name]
        for operation in operations:
            entry = case["results"][operation].get(name)
            if entry is None or entry["status"] != "ok":
                cells += ["–" if entry is None else "n/a"] * 3
                continue
            cells += [f"{entry['seconds']:.2f}", size_cell(entry["rss_peak_bytes"]),
                      str(entry["minor_faults"])]
        body.append(cells)
    ratio = case["loads_rss_vs_target_peer"]
    verdict = "n/a" if ratio is None else f"{ratio:.2f} (target ≤ {case['rss_target']:g})"
    failures = [f"- {name}, {operation}: n/a ({entry['reason']})"
                for operation in operations for name, entry in case["results"][operation].items()
                if entry["status"] != "ok"]
    return "\n".join([
        f"Large document {case['name']} ({case['bytes'] / 1e6:.0f} MB, {case['shape']}): one call"
        f" per fresh process, the collector off; each figure the median of {case['rounds']} rounds,"
        " the libraries' order turned from round to round",
        "",
        markdown(header, body),
        "",
        f"quarvel's resident-set growth on loads / {libraries.TARGET_PEER}'s: {verdict}",
        *(["", "Notes:", *failures] if failures else []),
    ])


def notes(rows: list[dict[str, Any]]) -> str:
    """One line per library and reason, listing the cases it applies to."""
    found: dict[tuple[str, str], list[str]] = {}
    for row in rows:
        for name, entry in row["results"].items():
            if entry["status"] != "ok":
                what = f"{entry['status']} ({entry['reason']})"
                found.setdefault((name, what), []).append(row["name"])
        for name, why in row["notes"].items():
            found.setdefault((name, f"– ({why})"), []).append(row["name"])
    if not found:
        return ""
    lines = [f"- {name}, {what}: {', '.join(cases)}" for (name, what), cases in found.items()]
    return "Notes:\n" + "\n".join(lines)


def case_tables(rows: list[dict[str, Any]]) -> list[str]:
    """Every table of the per-call cases, in the order they are printed."""
    parts = [time_table(rows, mode) for mode in ("on", "off")]
    parts.append(peer_ratio_table(rows, "on"))
    parts += memory_tables(rows)
    parts.append(notes(rows))
    return [part for part in parts if part]


def throughput_table(case: dict[str, Any]) -> str:
    results = case["results"]
    modes, titles = throughput.MODES, throughput.MODE_TITLES
    parts = [
        f"Throughput ({case['name']}): operations per second, one operation being"
        f" {case['operation']};",
        f"median of {case['rounds']} rounds, each thread working"
        f" ~{case['seconds_per_thread'] * 1e3:g} ms per round",
        "",
    ]
    header = ["library", *(titles[mode] for mode in modes), "sub-interpreters / shared GIL"]
    body, found = [], []
    for name in libraries.NAMES:
        entry = results.get(name)
        if entry is None:
            continue
        if entry["status"] == "n/a":
            body.append([name, *["n/a"] * (len(modes) + 1)])
            found.append(f"- {name}: n/a ({entry['reason']})")
            continue
        cells = []
        for mode in modes:
            value = throughput.rate(results, name, mode)
            cells.append(f"{value:.0f}" if value else "n/a")
            failed = entry["modes"].get(mode, {})
            if failed.get("status") == "n/a":
                found.append(f"- {name}, {titles[mode]}: n/a ({failed['reason']})")
        if "subinterpreter_failure" in entry:
            found.append(f"- {name} does not run in a sub-interpreter:"
                         f" {entry['subinterpreter_failure']}")
        ratio = entry.get("subinterpreters_vs_shared_gil")
        body.append([name, *cells, f"{ratio:.2f}" if ratio else "n/a"])
    parts.append(markdown(header, body))
    best, versus = case["best_peer"], case["quarvel_subinterpreters_vs_best_peer"]
    if best and versus:
        parts += ["", "quarvel in 2 sub-interpreters / the fastest peer in any mode"
                  f" ({best['library']}, {titles[best['mode']]}): {versus:.2f}"
                  " (> 1: quarvel faster)"]
    if found:
        parts += ["", "Notes:", *found]
    return "\n".join(parts)
