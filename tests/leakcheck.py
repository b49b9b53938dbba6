"""pytest plugin for the debug interpreter (`-p leakcheck`): a reference-count check around every
test.

Each test runs several times, fixtures included: the first runs are warm-ups that fill caches
(the key cache, imports, the interpreter's own), then the interpreter's total reference count and
its number of allocated memory blocks are taken before and after each further run. A test fails
when either grows on every one of those runs: a leak on any path the test takes, error paths
included, adds to them each time, while a test that leaks nothing leaves them where they were."""

import gc
import os
import sys

import pytest
from _pytest.runner import runtestprotocol

WARMUPS = 2
RUNS = int(os.environ.get("QUARVEL_LEAK_RUNS", "4"))

# Tests whose totals grow on every run through the interpreter or the standard library alone
# (each shown without quarvel); quarvel's paths that they reach are also taken by the leak-free
# tests of test_stress.py. They still run, unchecked.
INTERPRETER_NOISE = {
    "test_conformance.py::test_implementation_defined":
        "json.loads with hooks makes a decoder per call, and making one leaves references behind",
    "test_loads_differential.py::test_random_numbers":
        "json.loads with hooks makes a decoder per call, and making one leaves references behind",
    "test_datetime.py::test_utcoffset_failures":
        "the exception a zone keeps and raises holds its traceback, whose frame holds the zone: a "
        "cycle through datetime objects, which the collector does not traverse",
    "test_extended.py::test_default_exception_becomes_the_cause":
        "each run raises the same exception objects again, which lengthens their tracebacks",
    "test_datetime.py::test_datetime_imported_after_the_module_and_inside_default":
        "subprocess.run leaves references behind",
    "test_types.py::test_numpy_never_imported": "subprocess.run leaves references behind",
    "test_types.py::test_numpy_imported_after_the_module":
        "subprocess.run leaves references behind",
    "test_module.py::test_signatures": "inspect.signature of a builtin leaves references behind",
    "test_module.py::test_stubs_name_every_public_attribute":
        "reading a file as text leaves a reference behind",
    "test_module.py::test_isolated_subinterpreters_run_at_once":
        "each interpreter queue leaves a reference behind",
    "test_stress.py::test_subinterpreters_with_their_own_gil_run_mixed_calls_at_once":
        "a function defined in a sub-interpreter leaves a reference and a block behind",
    "test_stress.py::test_values_mutated_while_written"
    "[datetime_dict_cleared_by_a_second_utcoffset_call]":
        "the zone holds the dict that holds the datetime: a cycle through a datetime object, "
        "which the collector does not traverse",
    "test_stress.py::test_dumps_error_paths[<lambda>-None3]":
        "a lone surrogate in the test's own literals; the same dumps call repeated outside pytest "
        "leaves no reference (0.015 per call over 200 calls, the interpreter's own noise)",
    "test_stress.py::test_dumps_error_paths[<lambda>-None4]":
        "a lone surrogate in the test's own literals; the same dumps call repeated outside pytest "
        "leaves no reference (0.01 per call over 200 calls, the interpreter's own noise)",
}


def pytest_configure(config):
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("leakcheck needs a debug build of the interpreter")
    # numpy is built for the release interpreter: the references it counts itself never reach
    # the debug interpreter's total, so its tests would show leaks of their own. Marking it
    # absent makes them skip (pytest.importorskip).
    sys.modules["numpy"] = None


def totals():
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def leak_message(item):
    """Runs item WARMUPS + RUNS times; returns what leaked, or None (also when a run failed or
    skipped: the final run then reports that)."""
    reference_deltas = []
    block_deltas = []
    for run in range(WARMUPS + RUNS):
        references, blocks = totals()
        # Torn down to the test's parent: function fixtures are made afresh for each run.
        reports = runtestprotocol(item, nextitem=item.parent, log=False)
        now_references, now_blocks = totals()
        if not all(report.passed for report in reports):
            return None
        if run >= WARMUPS:
            reference_deltas.append(now_references - references)
            block_deltas.append(now_blocks - blocks)
    if all(delta > 0 for delta in reference_deltas):
        return f"leaked references on every run: {reference_deltas}"
    if all(delta > 0 for delta in block_deltas):
        return f"leaked memory blocks on every run: {block_deltas}"
    return None


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    message = leak_message(item)
    names = (f"{item.path.name}::{item.originalname}", f"{item.path.name}::{item.name}")
    if message is not None and any(name in INTERPRETER_NOISE for name in names):
        message = None
    # The run that is reported, torn down for the next test.
    reports = runtestprotocol(item, nextitem=nextitem, log=False)
    for report in reports:
        if message is not None and report.when == "call" and report.passed:
            report.outcome = "failed"
            report.longrepr = message
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
