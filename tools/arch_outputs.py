"""Prints one digest of what the installed quarvel writes and reads on a fixed set of inputs.

The inputs are seeded random values written compact, indented and with sorted keys; numpy arrays
of random 64-bit and 32-bit floats and integers; and the shared documents (the conformance cases,
the bench documents and seeded slices of them with one byte changed) read back, each as its value or its
error message and position. Two builds that print the same digest wrote and read all of them alike:
`./dev arm64 test` compares the build for aarch64 with the one for this machine.
"""

import hashlib
import os
import pathlib
import random
import sys

import numpy as np

import quarvel

PROJECT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PROJECT / "tests"))
from generate import random_value  # noqa: E402

SHARED = pathlib.Path(os.environ.get("QUARVEL_SHARED", PROJECT.parent / "shared"))
VALUES = 20_000
ARRAYS = 200
MUTATIONS = 5_000
LAYOUTS = (0, quarvel.OPT_INDENT_2, quarvel.OPT_SORT_KEYS | quarvel.OPT_APPEND_NEWLINE)


def dumps_outcome(value, option):
    try:
        return quarvel.dumps(value, option=option)
    except TypeError as error:
        return f"TypeError: {error}".encode()


def loads_outcome(data):
    try:
        return repr(quarvel.loads(data)).encode()
    except quarvel.JSONDecodeError as error:
        return f"JSONDecodeError: {error.msg} at {error.pos}".encode()
    except RecursionError:
        return b"RecursionError"


def written(rng):
    for _ in range(VALUES):
        value = random_value(rng)
        for option in LAYOUTS:
            yield dumps_outcome(value, option)


def written_arrays(rng):
    for _ in range(ARRAYS):
        bits = rng.getrandbits(64 * 16).to_bytes(128, "little")
        for dtype in (np.float64, np.float32, np.int64, np.uint32):
            array = np.frombuffer(bits, dtype=dtype)
            if array.dtype.kind == "f":
                array = array[np.isfinite(array)]
            yield dumps_outcome(array, quarvel.OPT_SERIALIZE_NUMPY)


def documents():
    conformance = sorted((SHARED / "corpus" / "conformance" / "test_parsing").glob("*.json"))
    bench = sorted((SHARED / "corpus" / "bench").glob("*.json"))
    if len(conformance) < 100 or len(bench) < 3:
        sys.exit(f"arch_outputs: the shared documents are not under {SHARED}")
    return [path.read_bytes() for path in conformance + bench]


def read(rng, texts):
    for text in texts:
        yield loads_outcome(text)
    for _ in range(MUTATIONS):
        whole = rng.choice(texts)
        start = rng.randrange(len(whole) + 1) if rng.random() < 0.5 else 0
        text = bytearray(whole[start : start + rng.randrange(1, 600)])
        if text:
            text[rng.randrange(len(text))] = rng.choice(b'"\\{}[],: \x00\x1f\x7f\x80\xc3\xff0e.-')
        yield loads_outcome(bytes(text))


def main():
    digest = hashlib.sha256()
    rng = random.Random(20261216)
    for outcome in (*written(rng), *written_arrays(rng), *read(rng, documents())):
        digest.update(len(outcome).to_bytes(8, "little"))
        digest.update(outcome)
    print(digest.hexdigest())


if __name__ == "__main__":
    main()
