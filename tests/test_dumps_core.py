"""dumps: arguments and options, the container layouts, nesting and the output buffer."""

import json
import math
import random
import struct

import pytest

import quarvel
from quarvel import OPT_APPEND_NEWLINE, OPT_INDENT_2, dumps

UNEXPECTED = "dumps() got an unexpected or duplicate keyword argument"


def call(args, kwargs):
    return dumps(*args, **kwargs)


ARGUMENT_CASES = [
    ((), {}, "dumps() missing required argument 'obj' (pos 1)"),
    ((), {"obj": 1}, "dumps() missing required argument 'obj' (pos 1)"),
    ((1, None, None, None), {}, "dumps() takes at most 3 positional arguments (4 given)"),
    ((1,), {"default": None, "option": None}, b"1"),
    ((1, None), {"option": OPT_APPEND_NEWLINE}, b"1\n"),
    ((1, None), {"default": None}, UNEXPECTED),
    ((1, None, None), {"option": None}, UNEXPECTED),
    ((1, None, None), {"default": None}, UNEXPECTED),
    ((1,), {"other": None}, UNEXPECTED),
    ((1,), {"default": 5}, "default must be a callable"),
    ((1, 5), {}, "default must be a callable"),
    ((1,), {"option": 4096}, "Invalid opts"),
    ((1,), {"option": -1}, "Invalid opts"),
    ((1,), {"option": 2**70}, "Invalid opts"),
    ((1,), {"option": 1.0}, "Invalid opts"),
    ((1,), {"option": "1"}, "Invalid opts"),
    (([],), {"option": True}, b"[]"),
    (([1],), {"option": True}, b"[\n  1\n]"),
    ((1,), {"option": 4}, "quarvel does not support OPT_NON_STR_KEYS"),
    ((1,), {"option": 4091}, b"1\n"),
    ((1,), {"option": quarvel.OPT_SERIALIZE_DATACLASS | quarvel.OPT_SERIALIZE_UUID}, b"1"),
]


@pytest.mark.parametrize(("args", "kwargs", "expected"), ARGUMENT_CASES)
def test_arguments_and_options(args, kwargs, expected):
    if isinstance(expected, bytes):
        assert call(args, kwargs) == expected
    else:
        with pytest.raises(TypeError) as info:
            call(args, kwargs)
        assert str(info.value) == expected
        assert type(info.value) is TypeError


def test_int_subclass_option_is_accepted():
    class Flags(int):
        pass

    assert dumps([], option=Flags(OPT_APPEND_NEWLINE)) == b"[]\n"


LAYOUTS = [
    ([], b"[]", b"[]"),
    ({}, b"{}", b"{}"),
    ((), b"[]", b"[]"),
    ([1, [2, 3]], b"[1,[2,3]]", b"[\n  1,\n  [\n    2,\n    3\n  ]\n]"),
    ([1, (2, 3)], b"[1,[2,3]]", b"[\n  1,\n  [\n    2,\n    3\n  ]\n]"),
    ([[], {}, ()], b"[[],{},[]]", b"[\n  [],\n  {},\n  []\n]"),
    ({"a": [1, 2], "b": {}}, b'{"a":[1,2],"b":{}}', b'{\n  "a": [\n    1,\n    2\n  ],\n  "b": {}\n}'),
    (None, b"null", b"null"),
    (True, b"true", b"true"),
    (False, b"false", b"false"),
    ([True, False, None], b"[true,false,null]", b"[\n  true,\n  false,\n  null\n]"),
    (float("nan"), b"null", b"null"),
    ([float("inf"), float("-inf")], b"[null,null]", b"[\n  null,\n  null\n]"),
]


@pytest.mark.parametrize(("value", "compact", "indented"), LAYOUTS)
def test_layouts(value, compact, indented):
    assert dumps(value) == compact
    assert dumps(value, option=OPT_INDENT_2) == indented
    assert dumps(value, option=OPT_INDENT_2 | OPT_APPEND_NEWLINE) == indented + b"\n"


def test_indented_layout_matches_standard_library():
    value = {"a": [1, [2, {"b": None}], {}], "c": {"d": [True, []]}, "e": "x"}
    assert dumps(value, option=OPT_INDENT_2) == json.dumps(value, indent=2).encode()


class Key(str):
    pass


class Attributes:
    def __init__(self):
        self.x = 1
        self.y = [2, "three"]
        self.z = {"w": None}


def with_deleted(size, deleted):
    d = {f"k{i}": i if i % 3 else [i, {"n": i}] for i in range(size)}
    for i in deleted:
        del d[f"k{i}"]
    return d


def with_str_subclass_keys():
    return {"a": 1, Key("b"): [2], "c": {Key("d"): None}}


# Dicts whose tables differ: members deleted (the entries keep their places, emptied) at the
# start, the middle and the end; str subclass keys (a table of general keys); an object's
# attribute dict (keys shared with its class, values apart); a dict subclass.
DICT_TABLES = [
    pytest.param(lambda: with_deleted(5, [0]), id="first-deleted"),
    pytest.param(lambda: with_deleted(5, [2, 3]), id="middle-deleted"),
    pytest.param(lambda: with_deleted(5, [4]), id="last-deleted"),
    pytest.param(lambda: with_deleted(5, range(5)), id="all-deleted"),
    pytest.param(lambda: with_deleted(300, range(0, 300, 7)), id="many-deleted"),
    pytest.param(with_str_subclass_keys, id="str-subclass-keys"),
    pytest.param(lambda: vars(Attributes()), id="attribute-dict"),
    pytest.param(lambda: type("Sub", (dict,), {})(a=1, b={"c": [2]}), id="dict-subclass"),
]


@pytest.mark.parametrize("make", DICT_TABLES)
def test_dict_tables_match_standard_library(make):
    value = make()
    assert dumps(value) == json.dumps(value, separators=(",", ":")).encode()
    assert dumps(value, option=OPT_INDENT_2) == json.dumps(value, indent=2).encode()


@pytest.mark.parametrize("depth", [1, 15, 16, 17, 31, 32, 33, 100])
def test_deep_layout_matches_standard_library(depth):
    # Lines indented past 32 spaces, keys short and long, plain and escaped, first and later
    # members, at every level.
    value = [1, "x"]
    for level in range(depth):
        if level % 2:
            value = {"k": value, "a key longer than fifteen bytes": level, 'q"': {}, "": [True]}
        else:
            value = [level, -level - 1, value, {"a": None}, []]
    assert dumps(value, option=OPT_INDENT_2) == json.dumps(value, indent=2).encode()
    reordered = {'q"': value, "a key longer than fifteen bytes": 0}
    assert dumps(reordered) == json.dumps(reordered, separators=(",", ":")).encode()


def nested_lists(depth, inner=None):
    value = [] if inner is None else inner
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("option", [0, OPT_INDENT_2])
def test_nesting_limit(option):
    assert dumps(nested_lists(254), option=option).count(b"[") == 254
    for too_deep in (nested_lists(255), nested_lists(255, inner={}), nested_lists(254, [[]])):
        with pytest.raises(TypeError, match="^Recursion limit reached$"):
            dumps(too_deep, option=option)


def test_nesting_limit_counts_dicts_and_tuples():
    value = {}
    for i in range(253):  # 254 containers in all: lists, tuples and dicts in turn
        value = ([value], (value,), {"k": value})[i % 3]
    dumps(value)
    with pytest.raises(TypeError, match="^Recursion limit reached$"):
        dumps([[value]])


def test_long_output_grows_the_buffer_and_comes_back_intact():
    value = [[None, True, False]] * 20000 + [[]] * 5000
    expected = json.dumps(value, separators=(",", ":")).encode()
    assert dumps(value) == expected
    assert dumps(value, option=OPT_INDENT_2) == json.dumps(value, indent=2).encode()


# Ints within one digit of the representation (below 2**30 in magnitude) are written in runs;
# other values end a run, and the buffer grows part way through runs.
SMALL_INT_EDGES = [0, -1, 9, -10, 99, 2**30 - 1, -(2**30 - 1), 2**30, -(2**30), 2**63, "x", 1.5, None]


@pytest.mark.parametrize("sequence", [list, tuple])
@pytest.mark.parametrize("breaks", [0, 1, 7, 100])
def test_runs_of_small_ints(sequence, breaks):
    rng = random.Random(breaks)
    elements = []
    for _ in range(20_000):
        if breaks and rng.randrange(breaks + 1) == 0:
            elements.append(rng.choice(SMALL_INT_EDGES))
        else:
            elements.append(rng.randrange(-(2**30) + 1, 2**30))
    for value in (sequence(elements), [sequence(elements[k : k + 3]) for k in range(0, 600, 3)]):
        dumps(None)  # a short result: the next call starts with the smallest buffer
        expected = json.dumps(value, separators=(",", ":")).encode()
        assert dumps(value) == expected
        assert dumps(value, option=OPT_INDENT_2) == json.dumps(value, indent=2).encode()


class SmallInt(int):
    pass


# Lists and tuples of up to 16 numbers (compact ints and floats) are written in one step; any
# other element, anywhere in them, hands the rest of the sequence to the general writer.
PLAIN_NUMBERS = [0, -1, 7, 42, 2**30 - 1, -(2**30 - 1), 0.0, -0.0, 1.5, -2.5e-300, 1e16,
                 123456.789, float("nan"), float("inf"), float("-inf")]
NOT_PLAIN_NUMBERS = [True, False, None, 2**30, -(2**30), 2**62, SmallInt(3), "7", [], [1], {}]


def finite(value):
    """value with its non-finite floats as None, as dumps writes them."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    return value


@pytest.mark.parametrize("sequence", [list, tuple])
@pytest.mark.parametrize("size", [1, 2, 3, 15, 16, 17])
def test_small_number_sequences(sequence, size):
    rng = random.Random(size)
    values = []
    for _ in range(300):
        elements = [rng.choice(PLAIN_NUMBERS) for _ in range(size)]
        if rng.randrange(3) == 0:
            elements[rng.randrange(size)] = rng.choice(NOT_PLAIN_NUMBERS)
        values.append(sequence(elements))
    members = {f"k{i}": v for i, v in enumerate(values)}
    for value in (values, members, values[0]):
        dumps(None)  # a short result: the next call starts with the smallest buffer
        assert dumps(value) == json.dumps(finite(value), separators=(",", ":")).encode()
        assert dumps(value, option=OPT_INDENT_2) == json.dumps(finite(value), indent=2).encode()


@pytest.mark.parametrize("size", [4, 9, 16])
def test_small_float_sequences_of_the_longest_texts_at_the_buffer_end(size):
    # Lists of floats whose texts are as long as any ("-2.2250738585072014e-308"), each written in
    # one step, with the output's end at every offset from the buffer's end as it grows: the room
    # taken covers what the writer of several floats at once may overwrite past its text.
    row = [-2.2250738585072014e-308, -1.7976931348623157e308] * (size // 2) + [-5e-324] * (size % 2)
    for pad in range(25 * size + 40):
        value = ["x" * pad] + [row] * 12
        dumps(None)  # a short result: the next call starts with the smallest buffer
        assert dumps(value) == json.dumps(value, separators=(",", ":")).encode()


def random_float(rng):
    """A float of random bits (any exponent, subnormals, nan and infinities among them), or one
    of the values whose text has a form of its own."""
    if rng.randrange(4) == 0:
        return rng.choice([0.0, -0.0, 1.0, 0.5, 1e16, 1e15, 123.0, 1e-5, 1e-6, 5e-324,
                           float("nan"), float("inf"), float("-inf")])
    return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]


def assert_written_as_alone(value):
    """Checks that each element of the sequence value is written as it is alone, in the sequence
    as the top-level value, as a dict's value and inside a list, compact and indented; returns the
    compact text."""
    expected = b"[" + b",".join(dumps(element) for element in value) + b"]"
    assert dumps(value) == expected
    assert dumps({"k": value, "n": [value]}) == b'{"k":%s,"n":[%s]}' % (expected, expected)
    assert quarvel.loads(dumps(value, option=OPT_INDENT_2)) == quarvel.loads(expected)
    return expected


# Runs of floats, in sequences of any length, are written several values at a time where the
# processor allows: every text must be the one a float alone gets.
@pytest.mark.parametrize("sequence", [list, tuple])
def test_float_runs_write_each_float_as_alone(sequence):
    rng = random.Random(20270103)
    others = [7, -(2**40), None, True, "x", [], [1.5], {"a": 2.5}]
    for _ in range(400):
        size = rng.choice([1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 129, 300])
        elements = [random_float(rng) for _ in range(size)]
        for _ in range(rng.choice([0, 0, 1, 3])):
            elements[rng.randrange(size)] = rng.choice(others)
        assert_written_as_alone(sequence(elements))


# Runs of ints in the 64-bit range (timestamps, ids) are written several at a time where the
# processor allows; ints beyond it, and OPT_STRICT_INTEGER, keep their own checks.
INT_RANGES = [(-(2**30), 2**30), (2**30, 2**40), (2**40, 2**60), (2**60, 2**63),
              (-(2**63), -(2**60)), (2**63, 2**64)]
INT_EDGES = [0, -1, 2**30 - 1, 2**30, -(2**30), 2**60 - 1, 2**60, -(2**60), 2**63 - 1, -(2**63),
             2**63, 2**64 - 1]


@pytest.mark.parametrize("sequence", [list, tuple])
def test_int_runs_write_each_int_as_alone(sequence):
    rng = random.Random(20270105)
    others = [1.5, None, "x", [], [7, 2**40], SmallInt(2**40), True]
    for _ in range(400):
        size = rng.choice([1, 3, 4, 5, 8, 63, 64, 65, 129, 300])
        low, high = rng.choice(INT_RANGES)
        elements = [rng.choice(INT_EDGES) if rng.randrange(8) == 0 else rng.randrange(low, high)
                    for _ in range(size)]
        for _ in range(rng.choice([0, 0, 1, 3])):
            elements[rng.randrange(size)] = rng.choice(others)
        value = sequence(elements)
        expected = assert_written_as_alone(value)
        if all(abs(element) <= 2**53 - 1 for element in elements if type(element) is int):
            assert dumps(value, option=quarvel.OPT_STRICT_INTEGER) == expected
        else:
            with pytest.raises(TypeError, match="^Integer exceeds 53-bit range$"):
                dumps(value, option=quarvel.OPT_STRICT_INTEGER)
    with pytest.raises(TypeError, match="^Integer exceeds 64-bit range$"):
        dumps(sequence([2**40] * 8 + [2**64] + [2**40] * 8))


# Runs of small lists and tuples of floats (coordinates, matrix rows) are written as one row of
# floats and then cut into groups: every group must be written as it is alone, whatever follows.
@pytest.mark.parametrize("sequence", [list, tuple])
def test_float_groups_write_each_group_as_alone(sequence):
    rng = random.Random(20270104)
    others = [7, None, "x", [], [1.5, 2], (0.5, "y"), [2.5] * 17, {"a": [0.5]}, [[1.5]]]
    for _ in range(300):
        size = rng.choice([1, 2, 3, 10, 64, 65, 100, 200])
        group_size = rng.choice([1, 2, 2, 3, 8, 16])
        elements = [rng.choice([list, tuple])(random_float(rng) for _ in range(group_size))
                    for _ in range(size)]
        for _ in range(rng.choice([0, 0, 1, 4])):
            elements[rng.randrange(size)] = rng.choice(others)
        assert_written_as_alone(sequence(elements))


@pytest.mark.parametrize("levels, fits", [(252, True), (253, False)])
def test_nesting_limit_counts_float_groups(levels, fits):
    # The group after "x" lies one level below its list; the dict's float list before it is
    # written just before the descent.
    value = {"k": [0.5], "deep": nested_lists(levels, ["x", [1.5, 2.5], [3.5, 4.5]])}
    if fits:
        assert dumps(value) == json.dumps(value, separators=(",", ":")).encode()
    else:
        with pytest.raises(TypeError, match="^Recursion limit reached$"):
            dumps(value)


@pytest.mark.parametrize("inner", [[1], (2.5,), [0, 1.5, -3]])
def test_nesting_limit_counts_small_number_sequences(inner):
    assert dumps(nested_lists(254, inner)).count(b"[") == 254
    with pytest.raises(TypeError, match="^Recursion limit reached$"):
        dumps(nested_lists(255, inner))


@pytest.mark.parametrize("size", [1, 12, 13, 50, 51, 52, 102, 103, 1000])
def test_output_sizes_around_the_buffer_capacity(size):
    # A list of n nulls is 5n + 1 bytes: sizes straddle the first 256-byte buffer and its
    # doublings. The first call starts with that buffer, the second with one sized by the first.
    dumps(None)
    for _ in range(2):
        value = [None] * size
        assert dumps(value) == b"[" + b",".join([b"null"] * size) + b"]"


@pytest.mark.parametrize("key_length", range(1, 18))
def test_keys_at_every_offset_from_the_buffer_end(key_length):
    # The short-key and short-string writers store whole blocks: each must still grow the buffer
    # in time wherever it falls. The leading integer of 1 to 19 digits moves every member in
    # turn to each offset from the end of the first buffer, which the members overrun.
    for digits in range(19):
        value = {"p": 10**digits}
        value.update((f"{i:0{key_length}d}", "v") for i in range(40))
        expected = json.dumps(value, separators=(",", ":")).encode()
        dumps(None)  # a short result: the next call starts with the smallest buffer
        assert dumps(value) == expected
        assert dumps(value) == expected  # again, with the buffer sized from the first result


def test_unsupported_type_names_its_type():
    class Point:
        pass

    for value, name in [(Point(), "Point"), ({1, 2}, "set"), (b"x", "bytes")]:
        with pytest.raises(TypeError) as info:
            dumps([value])
        assert str(info.value) == "Type is not JSON serializable: " + name


def test_failed_call_does_not_break_the_next():
    with pytest.raises(TypeError):
        dumps([None] * 1000 + [object()])
    assert dumps([None] * 3) == b"[null,null,null]"
