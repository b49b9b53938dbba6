// libFuzzer harness over loads and dumps(loads(x)) through an embedded interpreter: every input
// kind must agree, the only exception loads may raise is JSONDecodeError, and wherever both
// quarvel and the standard library's json accept a document they must read the same value.
#include "embedded_check.hpp"

// Parses each input as bytes, bytearray, memoryview and, if it decodes as UTF-8, str, and requires
// the same outcome from all of them: equal values, or the same message and position. An accepted
// document is then compared with json's reading, written by dumps, and read back by both parsers.
// A rejected one ends after the outcomes are compared.
const char* const embedded_check::SOURCE = R"PY(
import json
import reprlib

import quarvel
from compare import int_or_float, same

OPTIONS = [
    0,
    quarvel.OPT_INDENT_2,
    quarvel.OPT_SORT_KEYS,
    quarvel.OPT_APPEND_NEWLINE | quarvel.OPT_STRICT_INTEGER,
    quarvel.OPT_INDENT_2 | quarvel.OPT_SORT_KEYS,
]


SHORT = reprlib.Repr(maxlevel=8, maxstring=400, maxother=400, maxlist=30, maxdict=30)


def shown(*values):
    return " | ".join(SHORT.repr(v) for v in values)


def outcome(document):
    try:
        return True, quarvel.loads(document)
    except quarvel.JSONDecodeError as exc:
        assert type(exc) is quarvel.JSONDecodeError, type(exc)
        return False, (exc.msg, exc.pos)


def agree(a, b):
    return a[0] == b[0] and (same(a[1], b[1]) if a[0] else a[1] == b[1])


def check(data):
    first = outcome(data)
    if not first[0]:
        message, pos = first[1]
        assert 0 <= pos <= len(data), (message, pos)
    for kind in (bytearray, memoryview):
        other = outcome(kind(data))
        assert agree(first, other), f"{kind.__name__} differs from bytes: " + shown(first, other)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is not None:
        other = outcome(text)
        assert agree(first, other), "str differs from bytes: " + shown(first, other)
    if not first[0]:
        return
    assert text is not None, "accepted a document that is not UTF-8"
    value = first[1]
    try:
        expected = json.loads(text, parse_int=int_or_float)
    except RecursionError:
        pass
    else:
        assert same(value, expected), "differs from json: " + shown(value, expected)
    option = OPTIONS[len(data) % len(OPTIONS)]
    try:
        written = quarvel.dumps(value, option=option)
    except TypeError as exc:
        # Only integers beyond 53 bits under OPT_STRICT_INTEGER and nesting deeper than dumps
        # allows are refused.
        assert option & quarvel.OPT_STRICT_INTEGER or "Recursion limit" in str(exc), exc
        return
    assert type(written) is bytes
    back = quarvel.loads(written)
    assert same(back, value, ordered=not option & quarvel.OPT_SORT_KEYS), (
        "dumps(loads(x)) reads back differently: " + shown(written, back))
    try:
        again = json.loads(written, parse_int=int_or_float)
    except RecursionError:
        return
    assert same(again, value, ordered=not option & quarvel.OPT_SORT_KEYS), (
        "json reads dumps(loads(x)) differently: " + shown(written, again))
)PY";
