// libFuzzer harness over dumps through an embedded interpreter. Each input is read as a program
// that builds a value: the JSON types, tuples, subclasses, dates and times, non-str keys, records,
// UUIDs, numpy arrays and objects known only to default, under any combination of options. dumps
// must return UTF-8 JSON that json reads or raise TypeError; where the value holds only JSON types
// with str keys it must succeed and json must read back the same value, and where it holds no
// float the text must be json's own, byte for byte.
#include "embedded_check.hpp"

// Turns input bytes into options, an optional default hook and a Python value, then judges what
// dumps does with them. check reads two bytes of option flags and one for the hook, and
// Program.value builds the value recursively from the rest. While building, Program records
// whether the value is plain JSON and whether it holds floats, wide integers or subclasses. Those
// marks decide whether a TypeError is acceptable, whether the output must match json's value, and
// whether it must match json's text.
const char* const embedded_check::SOURCE = R"PY(
import dataclasses
import datetime
import json
import math
import struct
import uuid

import quarvel
from compare import int_or_float, same

try:
    import numpy
except ImportError:
    numpy = None

# Every option but OPT_NON_STR_KEYS, which dumps refuses whatever the value.
OPTIONS = [
    quarvel.OPT_APPEND_NEWLINE,
    quarvel.OPT_INDENT_2,
    quarvel.OPT_NAIVE_UTC,
    quarvel.OPT_OMIT_MICROSECONDS,
    quarvel.OPT_PASSTHROUGH_DATACLASS,
    quarvel.OPT_PASSTHROUGH_DATETIME,
    quarvel.OPT_PASSTHROUGH_SUBCLASS,
    quarvel.OPT_SERIALIZE_DATACLASS,
    quarvel.OPT_SERIALIZE_NUMPY,
    quarvel.OPT_SERIALIZE_UUID,
    quarvel.OPT_SORT_KEYS,
    quarvel.OPT_STRICT_INTEGER,
    quarvel.OPT_UTC_Z,
]
NUMPY_TYPES = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
               "float16", "float32", "float64", ">i4", "complex64"]
MAX_DEPTH = 24


class Text(str):
    pass


class Number(int):
    pass


class Mapping(dict):
    pass


class Sequence(list):
    pass


class Opaque:
    """Known only to default."""

    def __init__(self, n):
        self.n = n


@dataclasses.dataclass
class Record:
    name: object
    value: object


def default(obj):
    if isinstance(obj, Opaque):
        step = obj.n % 4
        if step == 0:
            return [obj.n]
        if step == 1:
            return str(obj.n)
        if step == 2:
            return Opaque(obj.n + 4)  # default again, until dumps's limit
        raise TypeError("opaque")
    for base in (str, int, dict, list):
        if isinstance(obj, base):
            return base(obj)
    if isinstance(obj, (datetime.date, datetime.time)):
        return obj.isoformat()
    if dataclasses.is_dataclass(obj):
        return [obj.name, obj.value]
    if hasattr(obj, "tolist"):
        return obj.tolist()
    raise TypeError(type(obj).__name__)


class Program:
    """The input read a byte at a time (zeros past its end), and what the value built holds."""

    def __init__(self, data):
        self.data = data
        self.at = 0
        self.plain = True  # JSON types, str keys, finite floats, 64-bit integers, no surrogates
        self.floats = False
        self.wide = False  # an integer beyond 53 bits
        self.subclass = False

    def byte(self):
        self.at += 1
        return self.data[self.at - 1] if self.at <= len(self.data) else 0

    def take(self, n):
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk.ljust(n, b"\0")

    def text(self):
        # Bytes that are not UTF-8 become lone surrogates, which dumps refuses.
        s = self.take(self.byte() % 40).decode("utf-8", "surrogateescape")
        if any(0xD800 <= ord(c) <= 0xDFFF for c in s):
            self.plain = False
        return s

    def integer(self):
        n = int.from_bytes(self.take(self.byte() % 10), "little", signed=True)
        if not -(2**63) <= n < 2**64:
            self.plain = False
        self.wide |= abs(n) > 2**53 - 1
        return n

    def number(self):
        x = struct.unpack("<d", self.take(8))[0]
        self.floats = True
        if not math.isfinite(x):
            self.plain = False
        return x

    def moment(self):
        b = self.take(9)
        zone = None
        if b[8] & 1:
            zone = datetime.timezone(datetime.timedelta(minutes=(b[8] >> 1) * 17 % 1440 - 720))
        return datetime.datetime(1 + (b[0] | b[1] << 8) % 9999, 1 + b[2] % 12, 1 + b[3] % 28,
                                 b[4] % 24, b[5] % 60, b[6] % 60, b[7] * 3907 % 1000000, zone)

    def array(self):
        dtype = numpy.dtype(NUMPY_TYPES[self.byte() % len(NUMPY_TYPES)])
        count = self.byte() % 9
        values = numpy.frombuffer(self.take(count * dtype.itemsize), dtype).copy()
        shape = self.byte()
        if shape & 1 and count % 2 == 0:
            values = values.reshape(2, count // 2)
        if shape & 2:
            values = values[::2]
        if shape & 4 and values.size:
            return values.flat[0]
        return values

    def key(self):
        kind = self.byte() % 6
        self.plain = False
        if kind == 0:
            return self.integer()
        if kind == 1:
            return self.number()
        if kind == 2:
            return bool(kind & 8)
        if kind == 3:
            return None
        if kind == 4:
            return self.moment()
        return Text(self.text())

    def members(self, depth, count, key):
        # A repeated key gets a suffix: a value it replaced would leave its marks in the flags.
        members = {}
        for _ in range(count):
            name = key()
            while name in members:
                name = name + "~" if isinstance(name, str) else repr(name)
            members[name] = self.value(depth + 1)
        return members

    def value(self, depth):
        kind = self.byte() % (20 if depth < MAX_DEPTH else 5)
        if kind == 0:
            return None
        if kind == 1:
            return bool(self.byte() & 1)
        if kind == 2:
            return self.integer()
        if kind == 3:
            return self.number()
        if kind == 4:
            return self.text()
        count = self.byte() % 5
        if kind == 5:
            return [self.value(depth + 1) for _ in range(count)]
        if kind == 6:
            return self.members(depth, count, self.text)
        if kind == 7:
            return tuple(self.value(depth + 1) for _ in range(count))
        if kind in (8, 9, 10, 11):
            self.subclass = True
            if kind == 8:
                return Text(self.text())
            if kind == 9:
                return Number(self.integer())
            if kind == 10:
                return Mapping(self.members(depth, count, self.text))
            return Sequence(self.value(depth + 1) for _ in range(count))
        self.plain = False
        if kind == 12:
            return self.members(depth, count, self.key)
        if kind == 13:
            return self.moment()
        if kind == 14:
            moment = self.moment()
            return moment.date() if count & 1 else moment.timetz()
        if kind == 15:
            return Opaque(self.byte())
        if kind == 16:
            return Record(self.value(depth + 1), self.value(depth + 1))
        if kind == 17:
            return uuid.UUID(bytes=self.take(16))
        if kind == 18 and numpy is not None:
            return self.array()
        return float("nan")


def check(data):
    program = Program(data)
    flags = program.byte() | program.byte() << 8
    option = 0
    for i, bit in enumerate(OPTIONS):
        if flags >> i & 1:
            option |= bit
    hook = default if program.byte() & 1 else None
    value = program.value(0)
    refused_subclass = program.subclass and option & quarvel.OPT_PASSTHROUGH_SUBCLASS and not hook
    refused_integer = program.wide and option & quarvel.OPT_STRICT_INTEGER
    must_succeed = program.plain and not refused_subclass and not refused_integer
    try:
        written = quarvel.dumps(value, default=hook, option=option)
    except TypeError as exc:
        assert not must_succeed, f"refused a JSON value: {exc!r}"
        return
    assert not (program.plain and refused_subclass), "wrote a subclass it must pass to default"
    assert not (program.plain and refused_integer), "wrote an integer beyond 53 bits"
    assert type(written) is bytes
    text = written.decode("utf-8")
    assert text.endswith("\n") == bool(option & quarvel.OPT_APPEND_NEWLINE), text
    loaded = json.loads(text, parse_int=int_or_float)
    assert same(quarvel.loads(written), loaded), "loads reads it differently from json"
    if not must_succeed:
        return
    ordered = not option & quarvel.OPT_SORT_KEYS
    assert same(loaded, json.loads(json.dumps(value)), ordered), "json reads another value"
    if program.floats:
        return
    expected = json.dumps(value, ensure_ascii=False, sort_keys=not ordered,
                          **({"indent": 2} if option & quarvel.OPT_INDENT_2
                             else {"separators": (",", ":")}))
    expected += "\n" if option & quarvel.OPT_APPEND_NEWLINE else ""
    assert text == expected, f"{text!r} != {expected!r}"
)PY";
