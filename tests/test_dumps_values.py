"""dumps of strings, keys and numbers: exact escaping, sorting, integer ranges, float texts."""

import json
import math
import random
import struct

import pytest

from quarvel import OPT_INDENT_2, OPT_SORT_KEYS, OPT_STRICT_INTEGER, dumps

SURROGATES = "str is not valid UTF-8: surrogates not allowed"


def reference(value, **kwargs):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), **kwargs).encode()


STRING_CASES = [
    ("", b'""'),
    ('a"b\\c', b'"a\\"b\\\\c"'),
    ("/\x7f", b'"/\x7f"'),
    ("\u00e9", b'"\xc3\xa9"'),
    ("\U0001f525", b'"\xf0\x9f\x94\xa5"'),
    ("日本語", '"日本語"'.encode()),
    (
        "".join(map(chr, range(32))),
        b'"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r'
        b'\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018'
        b'\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f"',
    ),
]


@pytest.mark.parametrize(("text", "expected"), STRING_CASES)
def test_string_escaping(text, expected):
    assert dumps(text) == expected
    assert dumps({text: text}) == b"{" + expected + b":" + expected + b"}"


@pytest.mark.parametrize("length", [1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 47, 48, 49, 64, 100])
@pytest.mark.parametrize("special", ['"', "\\", "\n", "\x00", "\x1f", "é", "🔥"])
def test_special_character_at_every_position(length, special):
    for position in range(length):
        text = "x" * position + special + "y" * (length - position - 1)
        assert dumps(text) == reference(text)
        assert dumps([text, text * 3]) == reference([text, text * 3])


ESCAPE_DENSE_ALPHABET = ["a", " ", '"', "\\", "\n", "\t", "\x00", "\x1f", "\x7f", "é", "日", "🔥"]


@pytest.mark.parametrize("seed", range(4))
def test_random_escape_dense_strings_match_the_standard_library(seed):
    # Each text draws its characters with weights of its own, from all escapes to none, at
    # lengths on both sides of the writer's 64-byte runs; inside a list the buffer is partly
    # full, so the room an escaped text needs falls at other places.
    rng = random.Random(seed)
    for _ in range(300):
        weights = [rng.random() ** 3 for _ in ESCAPE_DENSE_ALPHABET]
        length = rng.choice([rng.randrange(200), rng.randrange(2000)])
        text = "".join(rng.choices(ESCAPE_DENSE_ALPHABET, weights=weights, k=length))
        assert dumps(text) == reference(text)
        value = ["x" * rng.randrange(100), {text: text}]
        assert dumps(value) == reference(value)


@pytest.mark.parametrize("text", ["\ud800", "a\udfffb", "x" * 40 + "\ud83d"])
def test_lone_surrogates_raise_as_value_and_as_key(text):
    for value in (text, [text], {text: 1}, {"k": text}):
        with pytest.raises(TypeError) as info:
            dumps(value)
        assert str(info.value) == SURROGATES
        assert info.value.__cause__ is None and info.value.__context__ is None


def test_non_ascii_strings_give_identical_text_before_and_after_caching():
    # The first dumps of a fresh non-ASCII str goes through the C API; the next reads the
    # UTF-8 copy the first one left in the object.
    texts = ["".join(chr(0xE0 + (i * 7 + j) % 400) for j in range(i)) for i in range(1, 80)]
    first = [dumps(t) for t in texts]
    second = [dumps(t) for t in texts]
    assert first == second == [reference(t) for t in texts]


def test_str_subclass_key_is_written_as_its_text():
    class Key(str):
        def __str__(self):
            return "other"

    assert dumps({Key("k"): 1}) == b'{"k":1}'


@pytest.mark.parametrize("key", [1, 1.5, None, True, (1,), b"k"])
def test_non_str_key_raises(key):
    with pytest.raises(TypeError, match="^Dict key must be str$"):
        dumps({key: 1})
    with pytest.raises(TypeError, match="^Dict key must be str$"):
        dumps({"a": 1, key: 1}, option=OPT_SORT_KEYS)


def test_sorted_keys_use_unsigned_byte_order():
    value = {"b": 1, "a": 2, "aa": 3, "B": 4, "é": 5, "z": 6, "": 7}
    assert dumps(value, option=OPT_SORT_KEYS) == b'{"":7,"B":4,"a":2,"aa":3,"b":1,"z":6,"\xc3\xa9":5}'
    assert dumps(value, option=OPT_SORT_KEYS | OPT_INDENT_2).startswith(b'{\n  "": 7,\n  "B": 4,')


def test_sort_is_stable_for_keys_with_identical_bytes():
    class Distinct(str):
        __hash__ = object.__hash__

        def __eq__(self, other):
            return self is other

    first, second = Distinct("k"), Distinct("k")
    value = {"z": 0, first: 1, second: 2, "a": 3}
    assert dumps(value, option=OPT_SORT_KEYS) == b'{"a":3,"k":1,"k":2,"z":0}'


def test_sorted_dict_with_bad_key_releases_everything():
    import sys

    values = [object.__new__(type("Holder", (), {})) for _ in range(3)]
    before = [sys.getrefcount(v) for v in values]
    with pytest.raises(TypeError, match="^Dict key must be str$"):
        dumps({"a": values[0], "b": values[1], 5: values[2]}, option=OPT_SORT_KEYS)
    assert [sys.getrefcount(v) for v in values] == before


INTEGER_CASES = [
    (0, 0, b"0"),
    (-1, 0, b"-1"),
    (9, 0, b"9"),
    (10, 0, b"10"),
    (2**30, 0, b"1073741824"),
    (-(2**30), 0, b"-1073741824"),
    (2**60 - 1, 0, b"1152921504606846975"),
    (2**60, 0, b"1152921504606846976"),
    (-(2**60), 0, b"-1152921504606846976"),
    (1734567890123, 0, b"1734567890123"),
    (2**63 - 1, 0, b"9223372036854775807"),
    (-(2**63), 0, b"-9223372036854775808"),
    (2**64 - 1, 0, b"18446744073709551615"),
    (2**64, 0, "Integer exceeds 64-bit range"),
    (-(2**63) - 1, 0, "Integer exceeds 64-bit range"),
    (10**30, 0, "Integer exceeds 64-bit range"),
    (-(10**30), 0, "Integer exceeds 64-bit range"),
    (9007199254740991, OPT_STRICT_INTEGER, b"9007199254740991"),
    (-9007199254740991, OPT_STRICT_INTEGER, b"-9007199254740991"),
    (9007199254740992, OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
    (-9007199254740992, OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
    (2**64, OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
    (-(2**64), OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
    (2**63, OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
    (-(2**63), OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
    (2**90, 0, "Integer exceeds 64-bit range"),
    (-(2**90), 0, "Integer exceeds 64-bit range"),
]


@pytest.mark.parametrize(("value", "option", "expected"), INTEGER_CASES)
def test_integers(value, option, expected):
    if isinstance(expected, bytes):
        assert dumps(value, option=option) == expected
        assert dumps([value], option=option) == b"[" + expected + b"]"
    else:
        with pytest.raises(TypeError) as info:
            dumps([value], option=option)
        assert str(info.value) == expected


def test_every_power_of_two_and_neighbours_in_range():
    for bits in range(65):
        for value in (2**bits - 1, 2**bits, 2**bits + 1, -(2**bits) + 1, -(2**bits), -(2**bits) - 1):
            if -(2**63) <= value < 2**64:
                assert dumps(value) == str(value).encode()
                # After another element: the comma, then the sign and digits.
                pair = [-value, value] if -(2**63) <= -value < 2**64 else [0, value]
                assert dumps(pair) == json.dumps(pair, separators=(",", ":")).encode()
                assert dumps(pair, option=OPT_INDENT_2) == json.dumps(pair, indent=2).encode()
            else:
                with pytest.raises(TypeError, match="^Integer exceeds 64-bit range$"):
                    dumps(value)


FLOAT_CASES = [
    (0.0, b"0.0"),
    (-0.0, b"-0.0"),
    (1.0, b"1.0"),
    (-1.5, b"-1.5"),
    (0.1, b"0.1"),
    (1e15, b"1000000000000000.0"),
    (1e16, b"1e+16"),
    (1e-5, b"0.00001"),
    (1e-6, b"1e-6"),
    (2.5e-7, b"2.5e-7"),
    (123456789.0, b"123456789.0"),
    (1234.5, b"1234.5"),
    (1e22, b"1e+22"),
    (1.5e300, b"1.5e+300"),
    (5e-324, b"5e-324"),
    (1.7976931348623157e308, b"1.7976931348623157e+308"),
    (-2.2250738585072014e-308, b"-2.2250738585072014e-308"),
]


@pytest.mark.parametrize(("value", "expected"), FLOAT_CASES)
def test_float_texts(value, expected):
    assert dumps(value) == expected
    assert struct.pack("<d", float(expected)) == struct.pack("<d", value)


def decimal_digits(text):
    """(sign, significant digits, exponent of the first digit) of a decimal float text."""
    text = text.lower()
    sign = text.startswith("-")
    mantissa, _, exponent = text.lstrip("-").partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    leading = len(whole + fraction) - len((whole + fraction).lstrip("0"))
    position = len(whole) - leading - 1 + int(exponent or 0)
    return sign, digits.rstrip("0") or "0", position if digits else 0


def test_random_doubles_have_the_shortest_digits_and_read_back():
    import random

    rng = random.Random(1)
    for _ in range(20000):
        value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        text = dumps(value)
        if not math.isfinite(value):
            assert text == b"null"
            continue
        assert b"." in text or b"e" in text
        assert struct.pack("<d", float(text)) == struct.pack("<d", value)
        # repr gives the shortest round-trip digits, nearest to the exact value on ties.
        assert decimal_digits(text.decode()) == decimal_digits(repr(value))
