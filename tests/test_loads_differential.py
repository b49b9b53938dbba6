"""loads against the standard library on random documents from a seeded generator."""

import json
import random

import pytest

from compare import same
from generate import random_value
from quarvel import loads

COUNT = 100_000
CHUNKS = 10


def number_text(rng):
    digits = "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 21))).lstrip("0") or "0"
    text = rng.choice(["", "-"]) + digits
    if rng.random() < 0.5:
        text += "." + "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 20)))
    if rng.random() < 0.5:
        text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.choice([rng.randrange(0, 30), rng.randrange(0, 400)]))
    return text


def layout(rng, value):
    if rng.random() < 0.5:
        return json.dumps(value, ensure_ascii=rng.random() < 0.5)
    return json.dumps(value, ensure_ascii=False, indent=rng.choice([None, 1, "\t"]), separators=(", ", " : "))


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_random_documents(chunk):
    rng = random.Random(50 + chunk)
    for _ in range(COUNT // CHUNKS):
        value = random_value(rng)
        if rng.random() < 0.2:
            depth = rng.randrange(1, 300)
            value = json.loads("[" * depth + json.dumps(value) + "]" * depth)
        document = layout(rng, value)
        expected = json.loads(document)
        assert same(loads(document.encode()), expected)
        assert same(loads(document), expected)


@pytest.mark.parametrize("chunk", range(4))
def test_random_numbers(chunk):
    rng = random.Random(900 + chunk)
    texts = [t for t in (number_text(rng) for _ in range(20000)) if abs(float(t)) != float("inf")]
    document = "[" + ",".join(texts) + "]"
    expected = json.loads(document, parse_constant=lambda c: pytest.fail(c))
    result = loads(document)
    for text, got, want in zip(texts, result, expected):
        if isinstance(want, int) and not -(2**63) <= want < 2**64:
            want = float(text)
        assert same(got, want), text
