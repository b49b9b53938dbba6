"""Stress: sub-interpreters with their own GIL, hostile documents, and hostile values for dumps."""

import datetime as dt
import gc
import inspect
import json
import os
import pathlib
import random
import textwrap
import threading

import pytest

import quarvel
from compare import int_or_float, same
from conftest import CONFORMANCE_DIR, bench_documents
from quarvel import OPT_INDENT_2, OPT_SORT_KEYS, JSONDecodeError, dumps, loads

TESTS_DIR = pathlib.Path(__file__).resolve().parent

# ---------------------------------------------------------------------------------------------
# Sub-interpreters


def workload(seed, calls, tests_dir, bench_paths):
    """Mixed dumps and loads calls, every result checked; self-contained so that any interpreter
    can run it from its source. Returns the number of calls made."""
    import datetime as dt
    import json
    import random
    import sys

    import quarvel

    if tests_dir not in sys.path:
        sys.path.insert(0, tests_dir)
    from generate import random_value

    rng = random.Random(seed)
    # Encoders made once: making one per call leaves references behind in the interpreter.
    encoders = [json.JSONEncoder(ensure_ascii=True), json.JSONEncoder(ensure_ascii=False)]
    zones = [None, dt.UTC, dt.timezone(dt.timedelta(hours=5, minutes=30)),
             dt.timezone(-dt.timedelta(hours=8))]

    class Point:
        def __init__(self, x, y):
            self.x, self.y = x, y

    def default(value):
        if isinstance(value, Point):
            return {"x": value.x, "y": value.y}
        if isinstance(value, set):
            return sorted(value)
        raise ValueError("no")

    benches = []
    for path in bench_paths:
        with open(path, "rb") as file:
            data = file.read()
        value = json.loads(data)
        written = quarvel.dumps(value)
        assert json.loads(written) == value
        benches.append((data, value, written))

    decode_errors = [(b"[1,]", 3), (b"", 0), (b'"\\x"', 1), (b"[1, 2\n3]", 6),
                     ('{"é": x}'.encode(), 6), (b"[" * 1025 + b"]" * 1025, 1024)]

    for call in range(calls):
        kind = call % 8
        if kind == 0:
            value = random_value(rng)
            assert json.loads(quarvel.dumps(value)) == value
        elif kind == 1:
            value = random_value(rng)
            document = rng.choice(encoders).encode(value)
            assert quarvel.loads(document) == value
            assert quarvel.loads(document.encode()) == value
        elif kind == 2:
            points = [Point(call, -call), {"p": Point(1.5, None)}, {call % 7, 3}]
            members = ",".join(str(member) for member in sorted({call % 7, 3}))
            assert quarvel.dumps(points, default=default) == (
                b'[{"x":%d,"y":%d},{"p":{"x":1.5,"y":null}},[%s]]'
                % (call, -call, members.encode())
            )
        elif kind == 3:
            moment = dt.datetime(1970 + call % 130, 1 + call % 12, 1 + call % 28, call % 24,
                                 call % 60, (call * 7) % 60, (call * 37) % 1_000_000,
                                 tzinfo=zones[call % 4])
            values = [moment, moment.date(), moment.time(), moment.timetz()]
            expected = "[" + ",".join(f'"{v.isoformat()}"' for v in values) + "]"
            assert quarvel.dumps(values) == expected.encode()
        elif kind == 4:
            document, position = decode_errors[call % len(decode_errors)]
            try:
                quarvel.loads(document)
            except quarvel.JSONDecodeError as exc:
                assert exc.pos == position, (document, exc.pos)
                assert isinstance(exc, json.JSONDecodeError)
            else:
                raise AssertionError(f"{document!r} was accepted")
        elif kind == 5:
            case = call % 4
            try:
                if case == 0:
                    quarvel.dumps([object()])
                elif case == 1:
                    quarvel.dumps({1: 2})
                elif case == 2:
                    quarvel.dumps([Point(0, 0), b"bytes"], default=default)
                else:
                    nested = []
                    for _ in range(300):
                        nested = [nested]
                    quarvel.dumps(nested)
            except TypeError as exc:
                message = str(exc)
                if case == 0:
                    assert message == "Type is not JSON serializable: object", message
                elif case == 1:
                    assert message == "Dict key must be str", message
                elif case == 2:
                    assert message == "Type is not JSON serializable: bytes", message
                    assert type(exc.__cause__) is ValueError
                else:
                    assert message == "Recursion limit reached", message
            else:
                raise AssertionError(f"dumps case {case} did not raise")
        elif kind == 6:
            value = random_value(rng)
            option = rng.choice([0, quarvel.OPT_INDENT_2, quarvel.OPT_SORT_KEYS])
            assert quarvel.loads(quarvel.dumps(value, option=option)) == value
        elif call % 64 == 7 and benches:
            data, value, written = benches[(call // 64) % len(benches)]
            assert quarvel.loads(data) == value
            assert quarvel.dumps(value) == written
    return calls


WORKLOAD = textwrap.dedent(inspect.getsource(workload))
SUBINTERPRETER_CALLS = int(os.environ.get("QUARVEL_SUBINTERPRETER_CALLS", "10000"))


def test_subinterpreters_with_their_own_gil_run_mixed_calls_at_once():
    import _interpreters
    from concurrent import interpreters

    bench_paths = tuple(str(path) for path in bench_documents())
    interps = [interpreters.create() for _ in range(4)]
    finished = []
    errors = []

    def run(index, interp):
        # A failed check raises inside the sub-interpreter and comes out of exec.
        try:
            interp.prepare_main(seed=index, calls=SUBINTERPRETER_CALLS,
                                tests_dir=str(TESTS_DIR), paths=bench_paths)
            interp.exec(WORKLOAD + "\nworkload(seed, calls, tests_dir, paths)")
            finished.append(index)
        except Exception as exc:
            errors.append((index, exc))

    try:
        assert all(_interpreters.get_config(interp.id).gil == "own" for interp in interps)
        threads = [threading.Thread(target=run, args=(index, interp))
                   for index, interp in enumerate(interps)]
        for thread in threads:
            thread.start()
        try:
            main_calls = workload(99, SUBINTERPRETER_CALLS, str(TESTS_DIR), bench_paths)
        finally:
            for thread in threads:
                thread.join()
        assert not errors, errors
        assert sorted(finished) == list(range(len(interps)))
        assert main_calls == SUBINTERPRETER_CALLS
    finally:
        for interp in interps:
            interp.close()


# ---------------------------------------------------------------------------------------------
# Hostile documents: seeded random mutations of the conformance and bench documents.

MUTATIONS = int(os.environ.get("QUARVEL_MUTATIONS", 1_000_000))
MUTATION_CHUNKS = 20
INTERESTING_BYTES = (
    b'{}[],:"\\ \t\n\r-+.eE0123456789tfnulaxX'
    b"\x00\x01\x1f\x7f\x80\xbf\xc0\xc2\xc3\xdf\xe0\xed\xef\xf0\xf4\xf5\xff"
)
TOKENS = [
    b"true", b"false", b"null", b'"', b"\\", b"\\u", b"\\ud800", b"\\udc00", b"\\ud83d\\ude00",
    b"\\u00e9", b"1e400", b"-1e-400", b"18446744073709551616", b"-9223372036854775809", b"-",
    b"0.", b"1e", b"[" * 40, b"]" * 40, b"{" * 3, b'{"":', b'"":', b"\xef\xbb\xbf", b"\xed\xa0\x80",
    b"\xf0\x9f\x98", b"\xc0\x80", b"[" * 1100, b"NaN", b"Infinity", b"/*", b"\x0c",
]


# Made once: making a decoder per call leaves references behind in the interpreter.
DECODER = json.JSONDecoder(parse_int=int_or_float)




def sub_values(value, rng, count):
    """count random values nested in value (containers and scalars alike)."""
    found = []
    pending = [value]
    while pending:
        item = pending.pop()
        found.append(item)
        if isinstance(item, list):
            pending.extend(item)
        elif isinstance(item, dict):
            pending.extend(item.values())
    return rng.sample(found, min(count, len(found)))


@pytest.fixture(scope="module")
def mutation_sources():
    """Small documents to mutate: the conformance files, windows of the bench documents, bench
    sub-values in several layouts; and the whole bench documents, mutated more rarely."""
    rng = random.Random(2024)
    small = [path.read_bytes() for path in sorted(CONFORMANCE_DIR.glob("*.json"))]
    whole = [path.read_bytes() for path in bench_documents()]
    for data in whole:
        for _ in range(200):
            start = rng.randrange(len(data))
            small.append(data[start : start + rng.choice([8, 64, 512, 4096])])
        for value in sub_values(json.loads(data), rng, 300):
            indent = rng.choice([None, None, 1, "\t"])
            text = json.dumps(value, ensure_ascii=rng.random() < 0.3, indent=indent)
            if len(text) <= 8192:
                small.append(text.encode())
    assert len(small) > 1000 and len(whole) == 3
    return small, whole


def mutate(rng, document, sources):
    data = bytearray(document)
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3, 4])):
        n = len(data)
        at = rng.randrange(n + 1)
        op = rng.randrange(9)
        if op == 0 and n:
            data[min(at, n - 1)] ^= 1 << rng.randrange(8)
        elif op == 1 and n:
            data[min(at, n - 1)] = rng.choice(INTERESTING_BYTES)
        elif op == 2:
            data.insert(at, rng.choice(INTERESTING_BYTES))
        elif op == 3:
            del data[at : at + rng.randrange(1, 9)]
        elif op == 4:
            data[at:at] = rng.choice(TOKENS)
        elif op == 5:
            start = rng.randrange(n + 1)
            data[at:at] = data[start : start + rng.randrange(1, 64)]
        elif op == 6:
            del data[at:]
        elif op == 7:
            other = rng.choice(sources)
            start = rng.randrange(len(other) + 1)
            data[at : at + rng.randrange(0, 16)] = other[start : start + rng.randrange(1, 64)]
        elif n >= 2:
            i, j = rng.randrange(n), rng.randrange(n)
            data[i], data[j] = data[j], data[i]
    return bytes(data)


def outcome(document):
    """(True, value) or (False, (message, position)); any other exception fails the test."""
    try:
        return True, loads(document)
    except JSONDecodeError as exc:
        assert type(exc) is JSONDecodeError and 0 <= exc.pos <= len(document), (document, exc)
        return False, (exc.msg, exc.pos)
    except Exception as exc:
        raise AssertionError(f"loads({document!r}) raised {exc!r}") from exc


@pytest.mark.parametrize("chunk", range(MUTATION_CHUNKS))
def test_mutated_documents_load_or_raise_decode_errors(chunk, mutation_sources):
    small, whole = mutation_sources
    rng = random.Random(7000 + chunk)
    count = MUTATIONS // MUTATION_CHUNKS
    accepted = 0
    for index in range(count):
        source = rng.choice(whole) if index % 5000 == 0 else rng.choice(small)
        document = mutate(rng, source, small)
        result = outcome(document)
        if result[0]:
            accepted += 1
            try:
                expected = DECODER.decode(document.decode("utf-8"))
            except RecursionError:
                expected = result[1]
            assert same(result[1], expected), document
        if index % 16 == 0:
            try:
                text = document.decode("utf-8")
            except UnicodeDecodeError:
                continue
            from_text = outcome(text)
            assert from_text[0] == result[0], document
            assert same(from_text[1], result[1]) if result[0] else from_text == result, document
    # Mutations leave a share of the documents valid, so both outcomes are exercised.
    assert 0 < accepted < count


# ---------------------------------------------------------------------------------------------
# Hostile values: default and tzinfo callbacks that change the containers being written.


class Marker:
    """A value only `default` can write; writing it runs its action first."""

    def __init__(self, action=None):
        self.action = action


def run_action(value):
    if isinstance(value, Marker):
        value.action()
        return "m"
    raise TypeError(type(value).__name__)


class MutatingZone(dt.tzinfo):
    """A zone whose utcoffset runs an action, then answers one hour; bad=True answers an int
    first, so that the datetime's own utcoffset() calls it a second time."""

    def __init__(self, action, bad=False):
        self.action = action
        self.bad = bad

    def utcoffset(self, moment):
        self.action()
        if self.bad:
            self.bad = False
            return 3600
        return dt.timedelta(hours=1)

    def dst(self, moment):
        return None

    def tzname(self, moment):
        return "M"


def fresh(text):
    """A str equal to text that is not interned, so that dropping it frees it."""
    return (text + "\0")[:-1]


def list_cleared_while_its_element_is_written():
    items = [Marker(), {fresh("key"): [1, 2]}, "s", 3]
    items[0].action = items.clear
    return items, {}, b'["m"]'


def inner_list_dropped_by_its_parent():
    outer = [[Marker(), [4, 5]], 1]
    outer[0][0].action = outer.clear
    return outer, {}, b'[["m",[4,5]]]'


def dict_cleared_while_its_value_is_written():
    d = {fresh("a"): Marker(), fresh("b"): [1], fresh("c"): "x"}
    d["a"].action = d.clear
    return d, {}, b'{"a":"m"}'


def dict_value_popped_while_written():
    d = {fresh("x"): [Marker(), {fresh("k"): "v"}, 2], fresh("y"): 3}
    d["x"][0].action = lambda: (d.pop("x"), gc.collect())
    return d, {}, b'{"x":["m",{"k":"v"},2],"y":3}'


def sorted_dict_cleared():
    d = {fresh("c"): "x", fresh("a"): Marker(), fresh("b"): [1]}
    d["a"].action = d.clear
    return d, {"option": OPT_SORT_KEYS}, b'{"a":"m","b":[1],"c":"x"}'


def sorted_dict_keys_replaced():
    d = {fresh("b"): Marker(), fresh("a"): [Marker()]}

    def replace():
        d.clear()
        d.update({fresh("z"): 1})

    d["b"].action = replace
    d["a"][0].action = lambda: None
    return d, {"option": OPT_SORT_KEYS | OPT_INDENT_2}, b'{\n  "a": [\n    "m"\n  ],\n  "b": "m"\n}'


def default_result_cleared_while_written():
    shared = []

    class Token:
        pass

    def default(value):
        if isinstance(value, Token):
            shared[:] = [Marker(shared.clear), 2, 3]
            return shared
        return run_action(value)

    return [Token(), 1], {"default": default}, b'[["m"],1]'


def datetime_list_cleared_by_utcoffset():
    items = []
    zone = MutatingZone(items.clear)
    items.extend([dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=zone), [1], dt.time(1, tzinfo=zone)])
    return items, {}, b'["2024-01-02T03:04:05+01:00"]'


def datetime_dict_cleared_by_a_second_utcoffset_call():
    d = {}
    zone = MutatingZone(d.clear, bad=True)
    d[fresh("t")] = dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=zone)
    d[fresh("u")] = [dt.date(2024, 1, 2)]
    return d, {}, b'{"t":"2024-01-02T03:04:05+01:00"}'


def inner_list_dropped_by_utcoffset():
    outer = []
    zone = MutatingZone(outer.clear)
    outer.extend([[dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=zone), [4, 5]], 1])
    return outer, {}, b'[["2024-01-02T03:04:05+01:00",[4,5]]]'


def dict_value_popped_by_utcoffset():
    d = {}
    zone = MutatingZone(lambda: (d.pop("x"), gc.collect()))
    d[fresh("x")] = [dt.time(1, tzinfo=zone), {fresh("k"): "v"}]
    d[fresh("y")] = 3
    return d, {}, b'{"x":["01:00:00+01:00",{"k":"v"}],"y":3}'


def reentrant_calls_from_default():
    bench = bench_documents()
    document = bench[0].read_bytes() if bench else b"[1]"
    items = [Marker(), "after"]
    items[0].action = lambda: (loads(document), dumps(loads(document)), loads(b'{"k":[1,2,3]}'))
    return items, {}, b'["m","after"]'


def object_dict_rebuilt_while_written():
    class Holder:
        pass

    holder = Holder()
    holder.a = Marker()
    holder.b = [1]
    holder.a.action = lambda: (delattr(holder, "b"), setattr(holder, "c", 3))
    return holder.__dict__, {}, b'{"a":"m","c":3}'


HOSTILE_VALUES = [
    list_cleared_while_its_element_is_written,
    inner_list_dropped_by_its_parent,
    dict_cleared_while_its_value_is_written,
    dict_value_popped_while_written,
    sorted_dict_cleared,
    sorted_dict_keys_replaced,
    default_result_cleared_while_written,
    datetime_list_cleared_by_utcoffset,
    datetime_dict_cleared_by_a_second_utcoffset_call,
    inner_list_dropped_by_utcoffset,
    dict_value_popped_by_utcoffset,
    reentrant_calls_from_default,
    object_dict_rebuilt_while_written,
]


@pytest.mark.parametrize("make", HOSTILE_VALUES, ids=lambda make: make.__name__)
def test_values_mutated_while_written(make):
    for _ in range(3):
        value, kwargs, expected = make()
        kwargs.setdefault("default", run_action)
        assert dumps(value, **kwargs) == expected


def dict_grown_while_written():
    d = {fresh("a"): Marker(), fresh("b"): 2}
    d["a"].action = lambda: d.update({f"k{i}": i for i in range(100)})
    return d


def dict_shrunk_and_regrown_while_written():
    d = {f"k{i}": i for i in range(50)}
    d["k0"] = Marker(lambda: (d.clear(), d.update({f"n{i}": [i] for i in range(200)})))
    return d


@pytest.mark.parametrize("make", [dict_grown_while_written, dict_shrunk_and_regrown_while_written],
                         ids=lambda make: make.__name__)
def test_dicts_resized_while_written_give_valid_json(make):
    # Iteration continues by position in the resized table, which the interpreter decides.
    written = dumps(make(), default=run_action)
    value = json.loads(written)
    assert isinstance(value, dict) and list(value)[0] in ("a", "k0")
    assert value[list(value)[0]] == "m"


def test_dict_given_a_non_str_key_while_written():
    # The key turns the dict's table into one of general keys; the walk goes on in it and meets
    # the new key.
    d = {fresh("a"): Marker(), fresh("b"): 2}
    d["a"].action = lambda: d.__setitem__(1, 3)
    with pytest.raises(TypeError, match="Dict key must be str"):
        dumps(d, default=run_action)


def test_members_added_by_the_last_value_are_written():
    # The writer knows the dict's size when it starts; code run for its last member can add more,
    # which must be written too. Once no code runs, the size is the whole story.
    d = {"a": 1, "b": Marker()}
    d["b"].action = lambda: d.update(c=3, e=[4])
    assert dumps(d, default=run_action) == b'{"a":1,"b":"m","c":3,"e":[4]}'
    assert dumps(d, default=run_action) == b'{"a":1,"b":"m","c":3,"e":[4]}'
    assert dumps({"a": 1, "b": {"c": {}}}) == b'{"a":1,"b":{"c":{}}}'


# ---------------------------------------------------------------------------------------------
# Error paths with objects made afresh for every call, so that the reference-count check of
# `./dev leaks` (tests/leakcheck.py) sees nothing held but what quarvel itself might keep.


class Unknown:
    """A type nothing writes."""


class RaisingZone(dt.tzinfo):
    """A zone whose utcoffset raises a new exception, or answers with a value it is given."""

    def __init__(self, answer=None):
        self.answer = answer

    def utcoffset(self, moment):
        if self.answer is None:
            raise ValueError("boom")
        return self.answer

    def dst(self, moment):
        return None

    def tzname(self, moment):
        return None


def raise_value_error(value):
    raise ValueError("nope")


def endless_default(value):
    return Unknown()


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


UNKNOWN = "Type is not JSON serializable: Unknown"
SURROGATES = "str is not valid UTF-8: surrogates not allowed"


def at(zone):
    return dt.datetime(2024, 1, 2, tzinfo=zone)


DUMPS_ERRORS = [
    (lambda: dumps(Unknown()), UNKNOWN),
    (lambda: dumps({1: 2}), "Dict key must be str"),
    (lambda: dumps({"k": [1, Unknown()]}, option=OPT_SORT_KEYS), UNKNOWN),
    (lambda: dumps({"b": 1, 2: 3}, option=OPT_SORT_KEYS), "Dict key must be str"),
    (lambda: dumps({"\ud800": 1}), SURROGATES),
    (lambda: dumps(["x", "\udfff"]), SURROGATES),
    (lambda: dumps(2**64), None),
    (lambda: dumps(-(2**63) - 1), None),
    (lambda: dumps(2**53, option=quarvel.OPT_STRICT_INTEGER), None),
    (lambda: dumps(nested(255)), "Recursion limit reached"),
    (lambda: dumps([Unknown()], default=raise_value_error), UNKNOWN),
    (lambda: dumps(Unknown(), default=endless_default),
     "default serializer exceeds recursion limit"),
    (lambda: dumps([list(range(50_000)), Unknown()]), UNKNOWN),
    (lambda: dumps(at(RaisingZone())), "datetime.utcoffset() raised ValueError: boom"),
    (lambda: dumps([dt.time(1, tzinfo=RaisingZone())]), "time.utcoffset() raised ValueError: boom"),
    (lambda: dumps(at(RaisingZone(5))), None),
    (lambda: dumps(at(RaisingZone(dt.timedelta(hours=24)))), None),
    (lambda: dumps(dt.date(2024, 1, 2), option=quarvel.OPT_PASSTHROUGH_DATETIME), None),
    (lambda: dumps([], default=5), "default must be a callable"),
    (lambda: dumps([], option=4096), "Invalid opts"),
    (lambda: dumps([], option="1"), "Invalid opts"),
    (lambda: dumps([], option=2**70), "Invalid opts"),
    (lambda: dumps([], option=4), "quarvel does not support OPT_NON_STR_KEYS"),
    (lambda: dumps(), "dumps() missing required argument 'obj' (pos 1)"),
    (lambda: dumps(1, None, None, None), "dumps() takes at most 3 positional arguments (4 given)"),
    (lambda: dumps(1, None, default=None),
     "dumps() got an unexpected or duplicate keyword argument"),
]


@pytest.mark.parametrize(("call", "message"), DUMPS_ERRORS)
def test_dumps_error_paths(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message is not None:
        assert str(info.value) == message


LOADS_ERRORS = [
    b"", b" \t\r\n", b"[1,]", b'{"a" 1}', b'{"a":1,}', b"tru", b"[1 2]", b"{1:2}", b"[1]x", b"]",
    b'"\\x"', b'"\\ud800"', b'"\\u12G4"', b"1e400", b"-", b"[" * 1025 + b"]" * 1025, b"\xff",
    b'"abc', b'["a\tb"]', b"[1, \xc3\x28]", "[1,]", "\ud800", "{\"é\": x}", 5, None, [b"[]"],
    bytearray(b"[1,]"), memoryview(b"[1,]"),
]


@pytest.mark.parametrize("document", LOADS_ERRORS)
def test_loads_error_paths(document):
    with pytest.raises(JSONDecodeError):
        loads(document)
