"""The PNG chart: time per call over the fastest peer's, and the throughput case below it."""

from __future__ import annotations

import pathlib
from typing import Any

from . import libraries, throughput
from .report import columns

CHART_TOP = 4.0  # bars are cut at this multiple of the fastest peer's time
# The collector mode charted: the state users meet.
MODE = "on"


def plot(
    rows: list[dict[str, Any]], throughput_case: dict[str, Any] | None, path: pathlib.Path,
    title: str,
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
    rows = [row for row in rows if MODE in row["modes"]]
    panels = [panel for panel, present in (("times", rows), ("throughput", throughput_case))
              if present]
    if not panels:
        return "no chart: no results"
    heights = {"times": 5.5, "throughput": 3.5}
    figure, all_axes = plt.subplots(
        len(panels), 1, squeeze=False,
        figsize=(max(8.0, 0.7 * len(rows) + 2), sum(heights[panel] for panel in panels)),
        gridspec_kw={"height_ratios": [heights[panel] for panel in panels]},
    )
    for panel, axes in zip(panels, all_axes[:, 0]):
        if panel == "times":
            plot_times(axes, rows, title)
        else:
            plot_throughput(axes, throughput_case, None if rows else title)
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    plt.close(figure)
    return None


def colour(name: str) -> Any:
    """The same colour for a library in every panel."""
    import matplotlib.pyplot as plt

    colours = plt.get_cmap("tab10").colors
    return colours[libraries.NAMES.index(name) % len(colours)]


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
            fastest = row["modes"][MODE]["fastest_peer"]
            x = position - 0.4 + width * (index + 0.5)
            if entry is None or fastest is None:
                continue
            if "modes" not in entry:
                axes.text(x, 0.08, "n/a", rotation=90, ha="center", va="bottom", fontsize=7)
                continue
            xs.append(x)
            ys.append(entry["modes"][MODE]["median"]
                      / row["results"][fastest]["modes"][MODE]["median"])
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
    libs = [name for name in libraries.NAMES if name in results]
    modes, titles = throughput.MODES, throughput.MODE_TITLES
    width = 0.8 / len(modes)
    hatches = {"one_thread": "", "shared_gil": "//", "subinterpreters": ".."}
    for index, mode in enumerate(modes):
        for position, name in enumerate(libs):
            x = position - 0.4 + width * (index + 0.5)
            value = throughput.rate(results, name, mode)
            if value is None:
                axes.text(x, 0, "n/a", rotation=90, ha="center", va="bottom", fontsize=7)
                continue
            bars = axes.bar([x], [value], width, color=colour(name), hatch=hatches[mode],
                            edgecolor="black" if name == "quarvel" else "white", linewidth=0.6,
                            label=titles[mode] if position == 0 else None)
            axes.bar_label(bars, labels=[f"{value:.0f}"], fontsize=6.5, padding=2)
    axes.set_ylabel("operations per second")
    axes.set_xticks(range(len(libs)), libs)
    axes.margins(y=0.15)
    heading = f"{case['name']}: one operation = {case['operation']}; bars: "
    heading += ", ".join(f"{titles[mode]} ({hatches[mode] or 'plain'})" for mode in modes)
    axes.set_title((title + "\n" if title else "") + heading, fontsize=8)
