"""Resident memory stays flat over many calls of each operation, error paths included.

Each operation runs on pieces of the bench documents (one record of each) for CALLS calls, which
shows a leak of a few bytes per call, and on the whole bench documents for WHOLE_CALLS calls,
which shows any leak that grows with the document."""

import ctypes
import gc
import json
import mmap
import os
import subprocess
import sys

import pytest

from conftest import bench_documents
from quarvel import OPT_INDENT_2, OPT_SORT_KEYS, JSONDecodeError, dumps, loads

if hasattr(sys, "gettotalrefcount") or "PYTHONMALLOC" in os.environ:
    pytest.skip("resident memory is measured with the release interpreter's own allocators",
                allow_module_level=True)

# qemu 7's user-mode emulator ignores a shrinking brk and MADV_DONTNEED on the heap, so memory
# given back stays resident there: the tests that a call gives its buffers back cannot be run.
# Its resident size also creeps up by a megabyte or two per round of whole-document calls, for
# the standard library's json as much as for quarvel, while the heap in use stays flat.
EMULATED = os.environ.get("QUARVEL_EMULATED") == "1"
memory_given_back = pytest.mark.skipif(
    EMULATED, reason="the emulator keeps heap memory resident after it is given back")

CALLS = int(os.environ.get("QUARVEL_MEMORY_CALLS", "100000"))
WHOLE_CALLS = int(os.environ.get("QUARVEL_MEMORY_WHOLE_CALLS", "200"))
LIMIT = 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")
LIBC = ctypes.CDLL(None)


class MallocInfo(ctypes.Structure):
    """glibc's struct mallinfo2: the C heap's counters, in bytes."""
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


LIBC.mallinfo2.restype = MallocInfo
# The largest block of the interpreter's small-object allocator: a bound on what each of its
# blocks holds.
SMALL_BLOCK = 512


def heap_in_use():
    """Bytes the C heap has handed out (its arena and its mapped blocks), plus a bound on what
    the interpreter's small-object allocator has handed out: memory in use however the pages
    behind it are accounted."""
    info = LIBC.mallinfo2()
    return info.uordblks + info.hblkhd + sys.getallocatedblocks() * SMALL_BLOCK


def resident_bytes():
    """Resident memory after a collection, with the C heap's free memory handed back, so that
    only memory in use is counted and not where the allocator last left its heap top. Under the
    emulator, whose resident size drifts, the heap in use stands in for it."""
    gc.collect()
    LIBC.malloc_trim(0)
    if EMULATED:
        return heap_in_use()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def piece(name, value):
    """One record of a bench document: a tweet, a performance, a polygon ring of coordinates."""
    if name == "twitter.json":
        return value["statuses"][0]
    if name == "citm_catalog.json":
        return value["performances"][0]
    return value["features"][0]["geometry"]["coordinates"][0][:200]


class Opaque:
    """A value only `default` can write."""


def default(value):
    if isinstance(value, Opaque):
        return {"opaque": True}
    raise TypeError("unexpected")


def documents(whole):
    paths = bench_documents()
    if len(paths) != 3:
        pytest.skip("the bench documents are not there")
    for path in paths:
        data = path.read_bytes()
        if not whole:
            data = json.dumps(piece(path.name, json.loads(data))).encode()
        yield data, loads(data)


def expect_decode_error(document):
    with pytest.raises(JSONDecodeError):
        loads(document)


def expect_type_error(value):
    with pytest.raises(TypeError):
        dumps(value)


OPERATIONS = {
    "loads bytes": lambda data, value: loads(data),
    "loads str": lambda data, value: loads(data.decode()),
    "loads memoryview": lambda data, value: loads(memoryview(data)),
    "dumps": lambda data, value: dumps(value),
    "dumps indented and sorted": lambda data, value: dumps(
        value, option=OPT_INDENT_2 | OPT_SORT_KEYS),
    "dumps with default": lambda data, value: dumps([value, Opaque()], default=default),
    "loads error": lambda data, value: expect_decode_error(data.rstrip()[:-1]),
    "dumps error": lambda data, value: expect_type_error([value, Opaque()]),
}


@pytest.mark.parametrize("whole", [False, True], ids=["pieces", "whole"])
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_resident_memory_stays_flat(operation, whole):
    run = OPERATIONS[operation]
    cases = list(documents(whole))
    calls = WHOLE_CALLS if whole else CALLS
    # Warm-up: the thread's scratch buffers grow to the largest document, caches fill.
    for data, value in cases:
        for _ in range(5):
            run(data, value)
    # The object allocator holds memory in 1 MiB arenas, so one round may end with one more
    # arena in use than it started with (a long-lived object, such as a key the cache keeps,
    # can pin a fresh arena); a leak grows again in every round, that noise seldom twice and
    # not three times running (seen twice in a row once in a full run of the suite).
    growths = []
    for _ in range(3):
        before = resident_bytes()
        for index in range(calls):
            data, value = cases[index % len(cases)]
            run(data, value)
        growths.append(resident_bytes() - before)
        if growths[-1] < LIMIT:
            return
    pytest.fail(f"{operation}: resident memory grew by {growths} bytes in rounds of {calls} calls")


# A document large enough that each of the decoder's buffers for it (the padded copy, the
# structural positions, the tape) outgrows the thread's bound: none of them may stay behind.
def large_document():
    records = [{"id": i, "name": f"n{i}", "v": [i, 2.5], "ok": True} for i in range(700_000)]
    return json.dumps(records).encode()


@memory_given_back
def test_large_call_leaves_no_scratch_behind():
    document = large_document()
    assert len(document) > 32 << 20
    loads(b"[1]")
    before = resident_bytes()
    value = loads(document)
    assert len(value) == 700_000
    del value
    assert resident_bytes() - before < 4 * LIMIT


# The start of the scripts run in a fresh process below: its resident memory after a collection,
# with the C heap's free memory handed back.
RESIDENT_IN_CHILD = """
import ctypes, gc, json, os, quarvel
libc = ctypes.CDLL(None)
page = os.sysconf("SC_PAGE_SIZE")

def resident():
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * page
"""

# The thread keeps the buffers of an ordinary document for the next call, and gives back those
# of a document that outgrew the bound. Run in a fresh process, whose scratch starts empty.
SCRATCH_RULE = RESIDENT_IN_CHILD + """
small = json.dumps([{"id": i, "name": f"n{i}"} for i in range(60_000)]).encode()
large = json.dumps([{"id": i, "name": f"n{i}", "v": [i, 2.5]} for i in range(700_000)]).encode()
base = resident()
quarvel.loads(small)
kept = resident() - base
quarvel.loads(large)
after_large = resident() - base
print(len(small), kept, after_large)
"""


@memory_given_back
def test_scratch_is_kept_below_the_bound_and_released_above():
    result = subprocess.run(
        [sys.executable, "-I", "-c", SCRATCH_RULE], capture_output=True, text=True, check=True
    )
    small, kept, after_large = map(int, result.stdout.split())
    assert small <= kept < 16 * LIMIT
    assert after_large < small


# A stream of large documents: from the second call of the stream on, each call keeps its buffers
# for the next, which then touches no fresh page for them; the first call that is not large gives
# them back. The document's values are small ints, which the interpreter shares, so that its
# buffers (a tape node of 16 bytes for each, beyond the bound) are nearly all the memory a call
# touches.
LARGE_STREAM = RESIDENT_IN_CHILD + """
import resource

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

document = ("[" + ",".join(str(i % 100) for i in range(3_000_000)) + "]").encode()
for _ in range(3):
    quarvel.loads(document)
before = faults()
for _ in range(4):
    quarvel.loads(document)
per_call = (faults() - before) / 4
streaming = resident()
quarvel.loads(b"[1]")
print(per_call, streaming - resident())
"""


@memory_given_back
def test_stream_of_large_documents_keeps_its_buffers_until_a_small_call():
    result = subprocess.run(
        [sys.executable, "-I", "-c", LARGE_STREAM], capture_output=True, text=True, check=True
    )
    faults_per_call, given_back = map(float, result.stdout.split())
    tape_pages = 3_000_000 * 16 / PAGE
    assert faults_per_call < tape_pages / 8
    assert given_back > 3_000_000 * 16 / 2


# The start of the scripts that count page faults with huge pages: it asks for huge pages behind
# a mapping of its own and counts the faults of writing it, to tell whether the system gives them
# (Linux's transparent huge pages, in "always" or "madvise" mode).
HUGE_PAGE_PROBE = """
import mmap, resource, quarvel

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

probe = mmap.mmap(-1, 16 << 20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
probe.madvise(mmap.MADV_HUGEPAGE)
before = faults()
for offset in range(0, len(probe), mmap.PAGESIZE):
    probe[offset] = 1
probe_faults = faults() - before
"""

huge_pages_requested = pytest.mark.skipif(
    not hasattr(mmap, "MADV_HUGEPAGE"), reason="no huge pages on request here")


def faults_with_huge_pages(script):
    """The faults that a script after HUGE_PAGE_PROBE prints; skips where the probe got no huge
    pages."""
    result = subprocess.run(
        [sys.executable, "-I", "-c", HUGE_PAGE_PROBE + script], capture_output=True, text=True,
        check=True
    )
    probe_faults, faults = map(int, result.stdout.split())
    if probe_faults > (16 << 20) / PAGE / 2:
        pytest.skip("the system gave no huge pages on request")
    return faults


# A large document's first call fills its buffers from fresh memory, each page once: the padded
# copy of the input, the positions of its structural characters and the tape. The document's
# values are small ints, which the interpreter shares, so the result's list is the only other
# memory the call touches.
FIRST_LARGE_LOADS = """
import resource, quarvel
document = ("[" + ",".join(str(i % 100) for i in range(3_000_000)) + "]").encode()
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
value = quarvel.loads(document)
print(len(document), resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
"""


@memory_given_back
def test_first_large_loads_touches_its_buffers_once():
    result = subprocess.run(
        [sys.executable, "-I", "-c", FIRST_LARGE_LOADS], capture_output=True, text=True,
        check=True
    )
    length, faults = map(int, result.stdout.split())
    values = 3_000_000
    # The list's items, the input, a position for each value and comma, and a node for each value.
    pages = (values * 8 + length + 2 * values * 4 + values * 16) / PAGE
    assert faults < 1.3 * pages


# A dumps whose result outgrows the allocator's mapping threshold writes fresh pages at every
# call; from the second call on it starts at the size it needs and asks for huge pages.
REPEATED_VERY_LARGE_DUMPS = """
value = ["x" * 1000] * 48_000
quarvel.dumps(value)
before = faults()
for _ in range(4):
    result = quarvel.dumps(value)
    del result
print(probe_faults, (faults() - before) // 4)
"""


@memory_given_back
@huge_pages_requested
def test_repeated_very_large_dumps_write_huge_pages():
    pages = 48_000 * 1003 / PAGE
    assert faults_with_huge_pages(REPEATED_VERY_LARGE_DUMPS) < pages / 16


# Repeated dumps of a result of a few MB, each result freed before the next call, must find its
# memory already mapped: with the result shrunk in place, glibc mapped the next call's larger
# first buffer afresh every time (a page fault for every 4 KiB page written). A fresh process,
# so that the allocator starts from its defaults.
REPEATED_DUMPS = """
import resource, quarvel
value = [[i * 0.5, -i, "x" * (i % 7)] for i in range(120_000)]
for _ in range(5):
    result = quarvel.dumps(value)
    del result
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(20):
    result = quarvel.dumps(value)
    del result
print(len(quarvel.dumps(value)), (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 20)
"""


def test_repeated_large_dumps_reuse_their_memory():
    result = subprocess.run(
        [sys.executable, "-I", "-c", REPEATED_DUMPS], capture_output=True, text=True, check=True
    )
    length, faults_per_call = result.stdout.split()
    pages = int(length) / PAGE
    assert pages > 256
    assert float(faults_per_call) < pages / 16


# A first large result grows its buffer by doubling; each step past the allocator's mapping
# threshold must move the pages it has (mremap) rather than copy them into fresh ones, which
# touched about twice the result's pages.
FIRST_LARGE_DUMPS = """
import resource, quarvel
value = [[i * 0.5, -i, "x" * (i % 7)] for i in range(600_000)]
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
result = quarvel.dumps(value)
print(len(result), resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
"""


def test_first_large_dumps_touches_its_result_once():
    result = subprocess.run(
        [sys.executable, "-I", "-c", FIRST_LARGE_DUMPS], capture_output=True, text=True,
        check=True
    )
    length, faults = map(int, result.stdout.split())
    pages = length / PAGE
    assert pages > 2048
    assert faults < 1.4 * pages
