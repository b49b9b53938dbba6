"""loads: input kinds, messages and positions, numbers, strings, keys, nesting, scratch reuse."""

import array
import json
import math
import struct
import sys

import pytest

import quarvel
from quarvel import JSONDecodeError, loads

NOT_A_VALUE = "invalid JSON (InternalError(TapeError))"
EXPECTED_VALUE = "unexpected character, expected a JSON value"
UNEXPECTED = "unexpected character"
BAD_NUMBER = "invalid number"
BAD_UNICODE = "invalid unicode code point (lone surrogate?) in string"
BAD_ESCAPE = "invalid escape sequence in string"
TRAILING = "unexpected content after document"
KEY_NOT_STRING = "object key must be a string"
MISSING_COLON = "expected ':' after object key"
EMPTY = "Input is a zero-length, empty document"

ERROR_CASES = [
    # empty documents
    (b"", EMPTY, 0),
    (b" \t\r\n ", EMPTY, 0),
    (b"\x0c", NOT_A_VALUE, 0),
    # structure
    (b"1 2", TRAILING, 0),
    (b'"x" 1', TRAILING, 0),
    (b"  1 2", TRAILING, 2),
    (b"[1] 2", NOT_A_VALUE, 2),
    (b"{} x", NOT_A_VALUE, 1),
    (b"[][]", NOT_A_VALUE, 1),
    (b"[1,]", NOT_A_VALUE, 3),
    (b"[,1]", NOT_A_VALUE, 1),
    (b'{"a":}', NOT_A_VALUE, 5),
    (b"[1 2]", EXPECTED_VALUE, 3),
    (b'{"a":1 "b":2}', EXPECTED_VALUE, 7),
    (b"{1:2}", EXPECTED_VALUE, 1),
    (b'{"a":1,}', KEY_NOT_STRING, 7),
    (b'{"a":1,2:3}', KEY_NOT_STRING, 7),
    (b'{"a" 1}', MISSING_COLON, 5),
    (b"[", UNEXPECTED, 0),
    (b"{", UNEXPECTED, 0),
    (b"[1", UNEXPECTED, 1),
    (b"[1,", UNEXPECTED, 2),
    (b'{"a":', UNEXPECTED, 4),
    (b"[1}", EXPECTED_VALUE, 2),
    (b"[}", NOT_A_VALUE, 1),
    (b"]", NOT_A_VALUE, 0),
    # literals
    (b"tru", EXPECTED_VALUE, 0),
    (b"nul", EXPECTED_VALUE, 0),
    (b"falsey", EXPECTED_VALUE, 0),
    (b'true"x"', EXPECTED_VALUE, 0),
    (b'true"', UNEXPECTED, 0),  # the unclosed string is found first, by the indexer
    (b"[truex]", EXPECTED_VALUE, 1),
    (b"x", NOT_A_VALUE, 0),
    (b"+1", NOT_A_VALUE, 0),
    (b".5", NOT_A_VALUE, 0),
    (b"NaN", NOT_A_VALUE, 0),
    (b"Infinity", NOT_A_VALUE, 0),
    # numbers
    (b"-", BAD_NUMBER, 1),
    (b"-a", BAD_NUMBER, 1),
    (b"01", BAD_NUMBER, 1),
    (b"-01", BAD_NUMBER, 2),
    (b"1.", BAD_NUMBER, 2),
    (b"1.e5", BAD_NUMBER, 2),
    (b"1e", BAD_NUMBER, 2),
    (b"1e+", BAD_NUMBER, 3),
    (b"1x", BAD_NUMBER, 1),
    (b"[1x]", BAD_NUMBER, 2),
    (b"1e400", BAD_NUMBER, 0),
    (b"[-1e400]", BAD_NUMBER, 1),
    (b"1e4294967295", BAD_NUMBER, 0),
    (b"1e99999999999", BAD_NUMBER, 12),
    # strings
    (b'"abc', UNEXPECTED, 0),
    (b'"abc\\"', UNEXPECTED, 0),
    (b'"a\tb"', UNEXPECTED, 0),
    (b"[1, \xc3\x28]", "input is not valid UTF-8", 0),
    (b'"abc\xff', UNEXPECTED, 0),
    (b"\xff\xfe", "input is not valid UTF-8", 0),
    (b'"\\ud800"', BAD_UNICODE, 1),
    (b'"\\udc00"', BAD_UNICODE, 1),
    (b'"\\ud800\\u0041"', BAD_UNICODE, 1),
    (b'"\\ud800x"', BAD_UNICODE, 1),
    (b'"\\ud800\\ue000"', BAD_UNICODE, 1),
    (b'"\\u12G4"', BAD_UNICODE, 1),
    (b'"\\x"', BAD_ESCAPE, 1),
    (b'"\\a"', BAD_ESCAPE, 1),
    (b'["ok", "a\\q"]', BAD_ESCAPE, 9),
    # positions count characters, not bytes
    ('{"é": x}'.encode(), NOT_A_VALUE, 6),
    (b"[1, 2\n3]", EXPECTED_VALUE, 6),
]


@pytest.mark.parametrize(("document", "message", "position"), ERROR_CASES)
def test_error_messages_and_positions(document, message, position):
    with pytest.raises(JSONDecodeError) as info:
        loads(document)
    error = info.value
    assert (error.msg, error.pos) == (message, position)
    assert error.doc == document.decode("utf-8", "replace")
    assert isinstance(error, ValueError) and isinstance(error, json.JSONDecodeError)
    try:
        text = document.decode()
    except UnicodeDecodeError:
        return
    with pytest.raises(JSONDecodeError) as info:
        loads(text)
    assert (info.value.msg, info.value.pos) == (message, position)
    assert info.value.doc is text


def test_line_and_column_come_from_the_base_class():
    with pytest.raises(JSONDecodeError) as info:
        loads(b"[1, 2\n3]")
    assert (info.value.lineno, info.value.colno) == (2, 1)
    with pytest.raises(JSONDecodeError) as info:
        loads(b"[1,]")
    assert (info.value.lineno, info.value.colno) == (1, 4)


def test_invalid_utf8_document_is_replaced():
    with pytest.raises(JSONDecodeError) as info:
        loads(b"\xff\xfe")
    assert info.value.doc == "\ufffd\ufffd"


@pytest.mark.parametrize("argument", [1, None, 1.5, ["[]"], array.array("b", b"[]")])
def test_other_argument_types(argument):
    with pytest.raises(JSONDecodeError) as info:
        loads(argument)
    assert info.value.msg == "Input must be bytes, bytearray, memoryview, or str"
    assert (info.value.doc, info.value.pos) == ("", 0)


def test_surrogate_str():
    text = "[\ud800]"
    with pytest.raises(JSONDecodeError) as info:
        loads(text)
    assert info.value.msg == "str is not valid UTF-8: surrogates not allowed"
    assert info.value.doc is text and info.value.pos == 0


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


class ByteArraySub(bytearray):
    pass


@pytest.mark.parametrize(
    "argument",
    [
        b'{"a": [1]}',
        '{"a": [1]}',
        bytearray(b'{"a": [1]}'),
        memoryview(b'{"a": [1]}'),
        memoryview(b'xx{"a": [1]}yy')[2:-2],
        BytesSub(b'{"a": [1]}'),
        StrSub('{"a": [1]}'),
        ByteArraySub(b'{"a": [1]}'),
    ],
)
def test_input_kinds(argument):
    assert loads(argument) == {"a": [1]}


def test_memoryview_is_released_and_non_contiguous_views_fail():
    data = bytearray(b"[1]")
    view = memoryview(data)
    assert loads(view) == [1]
    view.release()
    data.extend(b" ")  # would raise BufferError if the view were still exported by loads
    with pytest.raises(BufferError):
        loads(memoryview(b"[1, 2]")[::2])


VALUE_CASES = [
    (b"[]", []),
    (b"{}", {}),
    (b"[[]]", [[]]),
    (b"[1,2,3]", [1, 2, 3]),
    (b'{"a":1,"a":2}', {"a": 2}),
    (b"0", 0),
    (b"-0", 0),
    (b"0.0", 0.0),
    (b"1E2", 100.0),
    (b"1e-2", 0.01),
    (b"[-6,-5,-1,0,1,255,256,257]", [-6, -5, -1, 0, 1, 255, 256, 257]),
    (b"9223372036854775807", 9223372036854775807),
    (b"9223372036854775808", 9223372036854775808),
    # Unsigned values whose 64 bits, read as signed, would be small: -5 and -1.
    (b"[18446744073709551611,18446744073709551615]",
     [18446744073709551611, 18446744073709551615]),
    (b"18446744073709551615", 18446744073709551615),
    (b"18446744073709551616", 1.8446744073709552e19),
    (b"-9223372036854775808", -9223372036854775808),
    (b"-9223372036854775809", -9.223372036854776e18),
    (b"1e-400", 0.0),
    (b"0.1", 0.1),
    (b"2.2250738585072014e-308", 2.2250738585072014e-308),
    (b"1.7976931348623157e308", 1.7976931348623157e308),
    (b"[true,false,null]", [True, False, None]),
    (b'{"a":null}', {"a": None}),
    (b"true", True),
    (b' "x" ', "x"),
    (b'"a\\u00e9b"', "a\u00e9b"),
    (b'"\\ud83d\\ude00"', "\U0001f600"),
    (b'"\\u0000"', "\x00"),
    (b'"\\/"', "/"),
    (b'"\\"\\\\\\b\\f\\n\\r\\t"', '"\\\b\f\n\r\t'),
    ('"日本\U0001f525"'.encode(), "日本\U0001f525"),
]


@pytest.mark.parametrize(("document", "expected"), VALUE_CASES)
def test_values(document, expected):
    result = loads(document)
    assert type(result) is type(expected) and result == expected
    if isinstance(expected, float):
        assert math.copysign(1, result) == math.copysign(1, expected)


def test_negative_zero_float():
    assert math.copysign(1.0, loads(b"-0.0")) == -1.0
    assert math.copysign(1.0, loads(b"-1e-400")) == -1.0
    assert type(loads(b"-0")) is int


def test_duplicate_key_keeps_first_key_object_and_place():
    result = loads(b'{"a":1,"b":2,"a":3}')
    assert list(result.items()) == [("a", 3), ("b", 2)]


def member_key(i):
    # Short keys come from the key cache; long and non-ASCII ones are new objects in every call.
    return (f"k{i}", f"long_key_{i}_" + "x" * 70, f"clé{i}")[i % 3]


@pytest.mark.parametrize("members", [1, 5, 6, 21, 22, 85, 86, 171, 43691])
def test_objects_of_every_table_size_are_working_dicts(members):
    # From the smallest table to one whose hash index takes four bytes a slot: every member is
    # found by lookup, in document order, and the dict then takes and drops members as any other.
    expected = {member_key(i): i for i in range(members)}
    document = json.dumps(expected)
    result = loads(document)
    assert list(result.items()) == list(expected.items())
    assert all(result[key] == value for key, value in expected.items())
    assert member_key(members) not in result
    assert sys.getsizeof(result) <= sys.getsizeof(json.loads(document))
    copied = result.copy()  # copies the table as one block
    assert list(copied.items()) == list(expected.items())
    for i in range(members, members + 50):
        result[member_key(i)] = i
    for i in range(0, members + 50, 2):
        del result[member_key(i)]
    assert result == {member_key(i): i for i in range(1, members + 50, 2)}


@pytest.mark.parametrize("key", ["a", "k" * 70, "clé", "\U0001f600"])
def test_duplicate_keys_keep_the_first_place_and_the_last_value(key):
    quoted = json.dumps(key)
    document = f'{{{quoted}:[1],"b":2,{quoted}:{{"c":3}},"d":4,{quoted}:5}}'
    assert list(loads(document).items()) == [(key, 5), ("b", 2), ("d", 4)]
    repeated = loads("{" + ",".join(f"{quoted}:{i}" for i in range(100)) + "}")
    assert repeated == {key: 99}
    repeated.update((member_key(i), i) for i in range(100))
    assert len(repeated) == 101 and repeated[key] == 99


def test_nesting_limit():
    assert loads(b"[" * 1024 + b"]" * 1024) is not None
    with pytest.raises(JSONDecodeError) as info:
        loads(b"[" * 1025 + b"]" * 1025)
    assert (info.value.msg, info.value.pos) == ("depth limit exceeded", 1024)
    nested = loads(b'{"a":' * 1024 + b"1" + b"}" * 1024)
    for _ in range(1024):
        nested = nested["a"]
    assert nested == 1


def test_keys_are_shared_within_and_across_calls():
    first = loads(b'[{"id":1},{"id":2}]')
    second = loads(b'[{"id":3}]')
    keys = [next(iter(d)) for d in first + second]
    assert keys[0] is keys[1] is keys[2]


@pytest.mark.parametrize("key", ["k" * 65, "clé"])
def test_long_and_non_ascii_keys_are_not_cached(key):
    document = json.dumps({key: 1}).encode()
    a, b = next(iter(loads(document))), next(iter(loads(document)))
    assert a == b == key and a is not b


def test_one_character_values_are_the_shared_instances():
    # Every ASCII character, escaped where JSON requires it, as a value on its own and beside
    # longer strings and a non-ASCII one.
    characters = [chr(code) for code in range(128)]
    document = json.dumps([characters, ["ab", "é", "", "\u00e9x"]]).encode()
    single, others = loads(document)
    assert single == characters
    assert all(value is str(character) for value, character in zip(single, characters))
    assert others == ["ab", "é", "", "\u00e9x"]


def test_colliding_keys_decode_correctly():
    keys = [f"key{i}" for i in range(5000)]  # 5000 keys in 2048 slots must collide
    document = json.dumps([{k: i} for i, k in enumerate(keys)]).encode()
    for _ in range(2):
        assert loads(document) == [{k: i} for i, k in enumerate(keys)]


# Keys that differ only after their first bytes, as numbered and prefixed keys do, must each keep
# a slot of the cache: a second document finds every one of them there.
@pytest.mark.parametrize("keys", [
    [f"val{i}" for i in range(10)],
    [f"k{i}" for i in range(10)],
    [f"field_{c}" for c in "abcdef"],
    [f"col{i:02}" for i in range(20)],
], ids=["val", "k", "field", "col"])
def test_keys_with_a_common_prefix_are_reused_from_the_cache(keys):
    document = json.dumps({k: i for i, k in enumerate(keys)}).encode()
    first, second = loads(document), loads(document)
    assert list(second) == keys
    assert all(a is b for a, b in zip(first, second))


def test_reentrant_loads_from_a_finalizer():
    results = []

    class Finalized:
        def __del__(self):
            results.append(loads(b'{"inner": [1, 2, 3], "s": "x"}'))

    import gc

    document = json.dumps({"outer": [{"k": i, "v": "y" * 50} for i in range(3000)]}).encode()
    gc.collect()
    gc.set_threshold(5)
    try:
        for _ in range(20):
            cycle = [Finalized()]
            cycle.append(cycle)
            del cycle
            assert loads(document) == json.loads(document)
    finally:
        gc.set_threshold(2000, 10, 10)
    gc.collect()
    assert results and all(r == {"inner": [1, 2, 3], "s": "x"} for r in results)


def test_large_then_small_inputs():
    big = json.dumps([{"k": "v" * 100, "n": i} for i in range(20000)]).encode()
    assert loads(big) == json.loads(big)
    for i in range(100):
        assert loads(b'{"n": %d}' % i) == {"n": i}
    assert loads(big) == json.loads(big)


# A document whose buffers outgrow the thread's bound, so that the walk gives their pages back as it
# passes them: strings with escapes (whose texts are kept apart from the padded input), plain
# strings and keys in between must all still read back whole.
def test_large_document_of_escaped_strings_reads_back_whole():
    records = [{"text": f"line {i}\n\"quoted\"\t\\path\u00e9", "plain": f"p{i}",
                "w\u00e9ird\nkey": i} for i in range(500_000)]
    document = json.dumps(records).encode()
    assert len(document) > 32 << 20
    assert loads(document) == records
    assert loads(document.decode()) == records


def test_bench_documents_load_like_the_standard_library(bench_document):
    expected = json.loads(bench_document)
    assert loads(bench_document) == expected
    assert loads(bench_document.decode()) == expected


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_state_is_restored(enabled):
    import gc

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert loads(b'[[1], {"a": [2]}]') == [[1], {"a": [2]}]
        assert gc.isenabled() is enabled
        with pytest.raises(JSONDecodeError):
            loads(b"[[1], {")
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("members", range(1, 22))
def test_records_take_no_more_memory_than_the_standard_librarys(members):
    # In a document of megabytes of small records, dicts of up to 21 members keep the compact table
    # for str keys, as dicts built one member at a time do: presized, they would take a third more
    # memory, and from 11 members a block outside the small-object allocator.
    record = json.dumps({f"field_{i}": i for i in range(members)})
    doc = "[" + ",".join([record] * (2**20 // len(record) + 1)) + "]"
    assert sys.getsizeof(loads(doc)[0]) <= sys.getsizeof(json.loads(doc)[0])
