"""numpy arrays and scalars: element texts, layouts, declines with notes, datetime64."""

import json
import random
import struct

import pytest

np = pytest.importorskip("numpy")

from quarvel import (  # noqa: E402
    OPT_INDENT_2,
    OPT_NAIVE_UTC,
    OPT_OMIT_MICROSECONDS,
    OPT_SERIALIZE_NUMPY,
    OPT_UTC_Z,
    dumps,
)

NUMPY = OPT_SERIALIZE_NUMPY
PREFIX = "quarvel can't write this numpy object natively: "


def dump(value, option=0, **kwargs):
    return dumps(value, option=NUMPY | option, **kwargs)


SCALARS = [
    (np.float64(1.5), b"1.5"),
    (np.float32(0.1), b"0.1"),
    (np.float16(0.1), b"0.099975586"),
    (np.float16(65504), b"65504.0"),
    (np.float32(1e-6), b"0.000001"),
    (np.float32(1e-7), b"1e-7"),
    (np.float32(1e13), b"1e+13"),
    (np.float32(16777216), b"16777216.0"),
    (np.float16(-0.0), b"-0.0"),
    (np.float32(-0.0), b"-0.0"),
    (np.float64(-0.0), b"-0.0"),
    (np.float16(6e-8), b"5.9604645e-8"),
    (np.int8(-128), b"-128"),
    (np.int16(-32768), b"-32768"),
    (np.int32(-(2**31)), b"-2147483648"),
    (np.int64(-(2**63)), b"-9223372036854775808"),
    (np.uint8(255), b"255"),
    (np.uint16(65535), b"65535"),
    (np.uint32(2**32 - 1), b"4294967295"),
    (np.uint64(2**64 - 1), b"18446744073709551615"),
    (np.bool_(False), b"false"),
    (np.bool_(True), b"true"),
    (np.datetime64("NaT"), b"null"),
    (np.datetime64("NaT", "ns"), b"null"),
    (np.datetime64(1, "W"), b'"1970-01-08T00:00:00"'),
    (np.datetime64(6, "10s"), b'"1970-01-01T00:01:00"'),
    (np.datetime64(14, "M"), b'"1971-03-01T00:00:00"'),
    (np.datetime64(-1, "M"), b'"1969-12-01T00:00:00"'),
    (np.datetime64(-1, "ns"), b'"1969-12-31T23:59:59.999999"'),
    (np.datetime64("2021-01-01T12:34:56.789"), b'"2021-01-01T12:34:56.789000"'),
    (np.datetime64("0000-01-01T00:00:00"), b'"0000-01-01T00:00:00"'),
    (np.datetime64("9999-12-31T23:59:59.999999"), b'"9999-12-31T23:59:59.999999"'),
]


@pytest.mark.parametrize(("value", "expected"), SCALARS, ids=repr)
def test_scalars(value, expected):
    assert dump(value) == expected
    assert dump([value]) == b"[" + expected + b"]"


@pytest.mark.parametrize("kind", [np.float16, np.float32, np.float64])
def test_non_finite_floats_are_null(kind):
    assert dump([kind("nan"), kind("inf"), kind("-inf")]) == b"[null,null,null]"
    assert dump(np.array([np.nan, np.inf, -np.inf], dtype=kind)) == b"[null,null,null]"


def test_datetime64_options():
    value = np.datetime64("2021-01-01T12:34:56.789")
    assert dump(value, OPT_OMIT_MICROSECONDS) == b'"2021-01-01T12:34:56"'
    assert dump(value, OPT_NAIVE_UTC) == b'"2021-01-01T12:34:56.789000+00:00"'
    assert dump(value, OPT_NAIVE_UTC | OPT_UTC_Z) == b'"2021-01-01T12:34:56.789000Z"'


def test_without_the_option_numpy_values_go_to_default():
    with pytest.raises(TypeError, match="^Type is not JSON serializable: numpy.ndarray$"):
        dumps(np.zeros(2))
    assert dumps(np.float32(1), default=lambda v: "d") == b'"d"'


def decline_of(value):
    with pytest.raises(TypeError) as info:
        dump(value)
    return str(info.value), info.value.__notes__


@pytest.mark.parametrize(
    ("value", "message", "detail"),
    [
        (np.datetime64(10000 - 1970, "Y"), "unrepresentable numpy.datetime64: 8030 years", "outside 0000-01-01T00:00:00 … 9999-12-31T23:59:59.999999"),
        (np.datetime64(2**62, "D"), f"unrepresentable numpy.datetime64: {2**62} days", "outside 0000-01-01T00:00:00 … 9999-12-31T23:59:59.999999"),
        (np.datetime64(253402300800000000, "us"), "unrepresentable numpy.datetime64: 253402300800000000 microseconds", "outside 0000-01-01T00:00:00 … 9999-12-31T23:59:59.999999"),
        (np.datetime64(-62167219200000001, "us"), "unrepresentable numpy.datetime64: -62167219200000001 microseconds", "outside 0000-01-01T00:00:00 … 9999-12-31T23:59:59.999999"),
        (np.datetime64(2**62, "10s"), f"unrepresentable numpy.datetime64: {2**62} seconds × 10", "outside 0000-01-01T00:00:00 … 9999-12-31T23:59:59.999999"),
        (np.array(5), "unsupported datatype in numpy array", "0-d array, dtype.str='<i8'"),
        (np.zeros((2, 3)).T, "numpy array is not C contiguous; use ndarray.tolist() in default", None),
        (np.arange(10)[::2], "numpy array is not C contiguous; use ndarray.tolist() in default", None),
        (np.zeros(2, dtype=">i4"), "numpy array is not native-endianness", "dtype.str='>i4'"),
        (np.zeros(2, dtype=complex), "unsupported datatype in numpy array", "dtype.str='<c16'"),
        (np.array(["a"]), "unsupported datatype in numpy array", "dtype.str='<U1'"),
        (np.array([None]), "unsupported datatype in numpy array", "dtype.str='|O'"),
        (np.zeros(2, dtype="m8[s]"), "unsupported datatype in numpy array", "dtype.str='<m8[s]'"),
        (np.array([1, 2], dtype="i8").view("M8"), "unsupported numpy.datetime64 unit: generic", "value=1; a generic-unit datetime64 has no unit, so its value has no meaning"),
    ],
)
def test_declines(value, message, detail):
    got_message, notes = decline_of(value)
    assert got_message == message
    if detail is not None:
        assert notes == [f"{PREFIX}{message} ({detail})"]
    else:
        assert notes[0].startswith(f"{PREFIX}{message} (flags=0x")


def test_not_contiguous_note_carries_shape_and_flags():
    transposed = np.zeros((2, 3)).T
    _, notes = decline_of(transposed)
    assert notes[0].endswith(", shape=(3, 2))")
    flags = int(notes[0].split("flags=")[1].split(",")[0], 16)
    assert flags & 0x1 == 0 and flags & 0x200


@pytest.mark.parametrize(
    "value",
    [np.zeros((2, 3)).T, np.arange(10)[::2], np.zeros(2, dtype=">i4"), np.array(5), np.zeros(2, dtype=complex),
     np.array([None, 1]), np.zeros(2, dtype="m8[s]"), np.array(["2020-01-01", "1000000-01-01"], dtype="M8[D]")],
    ids=repr,
)
def test_declined_arrays_go_to_default_in_their_place(value):
    # default returns tolist(); elements that still need it (complex, timedelta) become str.
    out = dump({"a": [1, value, 2]}, default=lambda v: v.tolist() if isinstance(v, np.ndarray) else str(v))
    assert out == json.dumps({"a": [1, value.tolist(), 2]}, default=str, separators=(",", ":")).encode()


def test_default_raising_on_a_declined_value_keeps_the_note():
    error = ValueError("no")

    def default(value):
        raise error

    with pytest.raises(TypeError) as info:
        dump([np.zeros(2, dtype=complex)], default=default)
    assert str(info.value) == "Type is not JSON serializable: numpy.ndarray"
    assert info.value.__cause__ is error
    assert info.value.__notes__ == [f"{PREFIX}unsupported datatype in numpy array (dtype.str='<c16')"]


def test_declined_array_leaves_no_bytes_behind():
    late = np.array(["2000-01-01", "2001-01-01", "10000-01-01"], dtype="M8[D]")
    assert dump(["x" * 100, late], default=lambda v: "d") == b'["' + b"x" * 100 + b'","d"]'


ARRAY_LAYOUTS = [
    (np.zeros(0, dtype=np.int64), b"[]", b"[]"),
    (np.zeros((2, 0), dtype=np.int64), b"[[],[]]", b"[\n  [],\n  []\n]"),
    (np.zeros((0, 3), dtype=np.int64), b"[]", b"[]"),
    (np.zeros((2, 0), dtype="M8"), b"[[],[]]", b"[\n  [],\n  []\n]"),
    (np.zeros(0, dtype="M8"), b"[]", b"[]"),
    (np.array([[1, 2], [3, 4]]), b"[[1,2],[3,4]]", b"[\n  [\n    1,\n    2\n  ],\n  [\n    3,\n    4\n  ]\n]"),
    (np.array([-(2**63), 2**63 - 1]), b"[-9223372036854775808,9223372036854775807]", None),
    (np.array([2**64 - 1], dtype=np.uint64), b"[18446744073709551615]", None),
    (np.array([True, False]), b"[true,false]", None),
    (np.array([0.1], dtype=np.float32), b"[0.1]", None),
    (np.array([0.1], dtype=np.float16), b"[0.099975586]", None),
    (np.array(["2020-01-01", "NaT"], dtype="M8[s]"), b'["2020-01-01T00:00:00",null]', None),
]


@pytest.mark.parametrize(("value", "compact", "indented"), ARRAY_LAYOUTS, ids=repr)
def test_array_layouts(value, compact, indented):
    assert dump(value) == compact
    if indented is not None:
        assert dump(value, OPT_INDENT_2) == indented


def test_nested_array_continues_the_indentation():
    value = {"a": np.array([[1, 2]]), "b": [np.array([True])]}
    expected = dumps({"a": [[1, 2]], "b": [[True]]}, option=OPT_INDENT_2)
    assert dump(value, OPT_INDENT_2) == expected


def test_ndarray_subclass_is_not_written_natively():
    class Sub(np.ndarray):
        pass

    value = np.zeros(2).view(Sub)
    with pytest.raises(TypeError, match="^Type is not JSON serializable: Sub$"):
        dump(value)


DTYPES = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16", "float32", "float64"]


def random_array(rng, dtype):
    shape = tuple(rng.choice([0, 1, 1, 2, 3, 5]) for _ in range(rng.randrange(1, 5)))
    gen = np.random.default_rng(rng.randrange(2**32))
    if dtype == "bool":
        return gen.integers(0, 2, size=shape).astype(bool)
    if dtype.startswith(("int", "uint")):
        info = np.iinfo(dtype)
        return gen.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)
    bits = gen.integers(0, 2 ** (8 * np.dtype(dtype).itemsize), size=shape, dtype=np.uint64)
    return bits.astype(f"uint{8 * np.dtype(dtype).itemsize}").view(dtype)


def widened(value):
    return None if not np.isfinite(value) else float(value)


@pytest.mark.parametrize("dtype", DTYPES)
def test_random_arrays(dtype):
    rng = random.Random(dtype)
    for _ in range(300):
        array = random_array(rng, dtype)
        out = dump(array)
        loaded = json.loads(out)
        if dtype == "bool" or dtype.startswith(("int", "uint")):
            assert loaded == array.tolist()
            assert dump(array, OPT_INDENT_2) == dumps(array.tolist(), option=OPT_INDENT_2)
            continue
        flat_loaded = np.array(loaded, dtype=object).ravel().tolist() if array.size else []
        for got, want in zip(flat_loaded, array.ravel().tolist()):
            if not np.isfinite(want):
                assert got is None
            else:
                assert struct.pack("<d", float(np.dtype(dtype).type(got))) == struct.pack("<d", float(want))
        if dtype == "float64":
            as_list = [[widened(x) for x in array.ravel()]]
            assert dump(array.ravel(), OPT_INDENT_2) == dumps(as_list[0], option=OPT_INDENT_2)


UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "3h", "10s", "250ms"]


def numpy_text(value):
    text = np.datetime_as_string(value.astype("M8[us]"), unit="us")
    date, _, time = text.partition("T")
    time = time or "00:00:00.000000"
    if time.endswith(".000000"):
        time = time[:-7]
    return f'"{date}T{time}"'


@pytest.mark.parametrize("unit", UNITS)
def test_random_datetime64_against_numpy(unit):
    rng = random.Random(unit)
    low = np.datetime64("0000-01-01T00:00:00", "us")
    high = np.datetime64("9999-12-31T23:59:59.999999", "us")
    dtype = np.dtype(f"M8[{unit}]")
    for _ in range(500):
        if unit in ("ns", "ps", "fs", "as"):
            # Every count of these units lies within the supported years.
            value = np.datetime64(rng.randrange(-(2**63) + 1, 2**63), unit)
        else:
            micros = rng.randrange(int(low.astype(np.int64)), int(high.astype(np.int64)) + 1)
            value = np.datetime64(micros, "us").astype(dtype)
        assert dump(value) == numpy_text(value).encode(), value
        assert dump(np.array([value, value])) == b"[%s,%s]" % ((numpy_text(value).encode(),) * 2)
