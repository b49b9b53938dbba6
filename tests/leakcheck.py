"""pytest plugin for a debug interpreter (`-p leakcheck`): runs each test several times and fails
it when the interpreter's total reference count or its number of allocated memory blocks grows
on every run. A test's first runs fill caches (the key cache, imports, type caches), so they are
warm-ups; after them a test that leaks nothing leaves both totals where they were, while a leak
on any path the test takes adds to them on each run."""

import gc
import os
import sys

import pytest

WARMUPS = 2
RUNS = int(os.environ.get("QUARVEL_LEAK_RUNS", "4"))


def pytest_configure(config):
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("leakcheck needs a debug build of the interpreter")


def totals():
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    for _ in range(WARMUPS):
        item.runtest()
    reference_deltas = []
    block_deltas = []
    references, blocks = totals()
    for _ in range(RUNS):
        item.runtest()
        now_references, now_blocks = totals()
        reference_deltas.append(now_references - references)
        block_deltas.append(now_blocks - blocks)
        references, blocks = now_references, now_blocks
    result = yield
    if all(delta > 0 for delta in reference_deltas):
        pytest.fail(f"leaked references on every run: {reference_deltas}", pytrace=False)
    if all(delta > 0 for delta in block_deltas):
        pytest.fail(f"leaked memory blocks on every run: {block_deltas}", pytrace=False)
    return result
