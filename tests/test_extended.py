"""Values outside the core types: subclasses, default, its depth limit, causes and notes."""

import collections
import dataclasses
import decimal
import enum
import uuid

import pytest

import quarvel
from quarvel import (
    OPT_PASSTHROUGH_DATACLASS,
    OPT_PASSTHROUGH_SUBCLASS,
    OPT_SERIALIZE_DATACLASS,
    OPT_SERIALIZE_UUID,
    dumps,
)

NOT_SERIALIZABLE = "Type is not JSON serializable: "


@dataclasses.dataclass
class Point:
    x: int
    y: int


class Color(enum.Enum):
    RED = 1


class Number(enum.IntEnum):
    ONE = 1


class Name(enum.StrEnum):
    A = "a"


class MyFloat(float):
    pass


class MyTuple(tuple):
    pass


class MyStr(str):
    def __str__(self):
        return "overridden"


class MyInt(int):
    def __int__(self):
        return 99


class MyDict(dict):
    def items(self):
        return [("x", "overridden")]


class MyList(list):
    def __iter__(self):
        return iter(["overridden"])


def tag(value):
    return {"default": type(value).__name__}


SUBCLASS_CASES = [
    (Number.ONE, b"1"),
    (Name.A, b'"a"'),
    (MyStr("s"), b'"s"'),
    (MyInt(5), b"5"),
    (MyDict(a=1), b'{"a":1}'),
    (MyList([1, 2]), b"[1,2]"),
    (collections.OrderedDict(b=1, a=2), b'{"b":1,"a":2}'),
    (collections.defaultdict(int, k=1), b'{"k":1}'),
    (collections.Counter("aab"), b'{"a":2,"b":1}'),
]


@pytest.mark.parametrize(("value", "expected"), SUBCLASS_CASES)
def test_subclasses_are_written_from_their_data(value, expected):
    assert dumps(value) == expected
    assert dumps(value, default=tag, option=OPT_PASSTHROUGH_SUBCLASS) == (
        b'{"default":"%s"}' % type(value).__name__.encode()
    )


@pytest.mark.parametrize(
    ("value", "name"),
    [
        (Point(1, 2), "Point"),
        (uuid.UUID(int=1), "UUID"),
        (decimal.Decimal("1.5"), "decimal.Decimal"),
        (b"x", "bytes"),
        ({1}, "set"),
        (Color.RED, "Color"),
        (MyFloat(1.5), "MyFloat"),
        (MyTuple((1,)), "MyTuple"),
        (collections.namedtuple("Pair", "a b")(1, 2), "Pair"),
    ],
)
@pytest.mark.parametrize(
    "option", [0, OPT_PASSTHROUGH_DATACLASS, OPT_SERIALIZE_DATACLASS | OPT_SERIALIZE_UUID]
)
def test_values_that_go_to_default(value, name, option):
    with pytest.raises(TypeError) as info:
        dumps([value], option=option)
    assert str(info.value) == NOT_SERIALIZABLE + name
    assert info.value.__cause__ is None
    expected = b'[{"default":"%s"}]' % type(value).__name__.encode()
    assert dumps([value], default=tag, option=option) == expected


def test_default_recipes():
    def default(value):
        if dataclasses.is_dataclass(value):
            return dataclasses.asdict(value)
        if isinstance(value, (uuid.UUID, decimal.Decimal)):
            return str(value)
        if isinstance(value, (set, frozenset)):
            return sorted(value)
        raise TypeError

    value = [Point(1, 2), uuid.UUID(int=255), decimal.Decimal("0.1"), {3, 1, 2}]
    assert dumps(value, default=default) == (
        b'[{"x":1,"y":2},"00000000-0000-0000-0000-0000000000ff","0.1",[1,2,3]]'
    )


def test_default_results():
    assert dumps(object(), default=lambda v: None) == b"null"
    assert dumps(object(), default=lambda v: {"a": [1]}) == b'{"a":[1]}'
    calls = []

    def chain(value):
        calls.append(value)
        return Point(0, 0) if len(calls) == 1 else "done"

    assert dumps(object(), default=chain) == b'"done"'
    assert len(calls) == 2


def test_default_depth_limit():
    calls = []

    def identity(value):
        calls.append(1)
        return value

    with pytest.raises(TypeError) as info:
        dumps(Point(1, 2), default=identity)
    assert str(info.value) == "default serializer exceeds recursion limit"
    assert info.value.__cause__ is None
    assert len(calls) == 255


def test_default_depth_is_per_path():
    def wrap(value):
        return [value.x] if isinstance(value, Point) else value

    assert dumps([Point(i, 0) for i in range(1000)], default=wrap).count(b"[") == 1001


@pytest.mark.parametrize("exception", [ValueError("bad"), KeyboardInterrupt(), TypeError("x")])
def test_default_exception_becomes_the_cause(exception):
    def default(value):
        raise exception

    with pytest.raises(TypeError) as info:
        dumps({"k": Point(1, 2)}, default=default)
    assert str(info.value) == NOT_SERIALIZABLE + "Point"
    assert info.value.__cause__ is exception
    assert info.value.__suppress_context__


def test_errors_inside_default_results_propagate_unwrapped():
    with pytest.raises(TypeError) as info:
        dumps(Point(1, 2), default=lambda v: {1: 2})
    assert str(info.value) == "Dict key must be str"
    assert info.value.__cause__ is None


def test_default_that_mutates_the_list_being_written():
    value = [Point(1, 2), 1]

    def default(point):
        value.append("appended")
        value.pop(0)  # drops the point itself; the writer holds its own reference
        return [point.x, point.y]

    assert dumps(value, default=default) == b'[[1,2],"appended"]'


def test_default_that_clears_the_dict_being_written():
    value = {"a": Point(1, 2), "b": 2}

    def default(point):
        value.clear()
        return "cleared"

    # The walk continues by position: a cleared dict has nothing after the current member.
    assert dumps(value, default=default) == b'{"a":"cleared"}'


def test_json_encode_error_is_type_error():
    with pytest.raises(quarvel.JSONEncodeError):
        dumps(object())
