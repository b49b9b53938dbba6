"""dumps against the standard library on random values from a seeded generator."""

import json
import random

import pytest

from compare import same
from generate import ascii_key, random_value
from quarvel import OPT_INDENT_2, OPT_SORT_KEYS, dumps

COUNT = 100_000
CHUNKS = 10


def has_float(value):
    if isinstance(value, float):
        return True
    if isinstance(value, list):
        return any(has_float(v) for v in value)
    if isinstance(value, dict):
        return any(has_float(v) for v in value.values())
    return False


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_random_values_match_the_standard_library(chunk):
    rng = random.Random(chunk)
    for _ in range(COUNT // CHUNKS):
        value = random_value(rng)
        out = dumps(value)
        assert same(json.loads(out), value)
        if not has_float(value):
            assert out == json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
            indented = dumps(value, option=OPT_INDENT_2)
            assert indented == json.dumps(value, ensure_ascii=False, indent=2).encode()


@pytest.mark.parametrize("chunk", range(4))
def test_sorted_keys_match_the_standard_library(chunk):
    rng = random.Random(1000 + chunk)
    for _ in range(5000):
        value = random_value(rng, floats=False, key=ascii_key)
        expected = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
        assert dumps(value, option=OPT_SORT_KEYS) == expected.encode()
        expected = json.dumps(value, ensure_ascii=False, indent=2, sort_keys=True)
        assert dumps(value, option=OPT_SORT_KEYS | OPT_INDENT_2) == expected.encode()


def test_bench_documents_round_trip(bench_document):
    value = json.loads(bench_document)
    assert json.loads(dumps(value)) == value
    assert json.loads(dumps(value, option=OPT_INDENT_2)) == value
    assert json.loads(dumps(value, option=OPT_SORT_KEYS)) == value
