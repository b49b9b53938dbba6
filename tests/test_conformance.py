"""The shared conformance documents: accepted, rejected, and the outcomes our rules choose."""

import json

import pytest

from compare import int_or_float, same
from conftest import CONFORMANCE_DIR
from quarvel import JSONDecodeError, loads

FILES = sorted(CONFORMANCE_DIR.glob("*.json")) if CONFORMANCE_DIR.exists() else []

# Implementation-defined documents: True accepts, False rejects, with the rule that decides.
IMPLEMENTATION_DEFINED = {
    "i_number_double_huge_neg_exp.json": (True, "underflow gives zero"),
    "i_number_huge_exp.json": (False, "exponent beyond 2^32"),
    "i_number_neg_int_huge_exp.json": (False, "rounds to infinity"),
    "i_number_pos_double_huge_exp.json": (False, "rounds to infinity"),
    "i_number_real_neg_overflow.json": (False, "rounds to infinity"),
    "i_number_real_pos_overflow.json": (False, "rounds to infinity"),
    "i_number_real_underflow.json": (True, "underflow gives zero"),
    "i_number_too_big_neg_int.json": (True, "integers outside 64 bits become floats"),
    "i_number_too_big_pos_int.json": (True, "integers outside 64 bits become floats"),
    "i_number_very_big_negative_int.json": (True, "integers outside 64 bits become floats"),
    "i_object_key_lone_2nd_surrogate.json": (False, "lone surrogate escape"),
    "i_string_1st_surrogate_but_2nd_missing.json": (False, "lone surrogate escape"),
    "i_string_1st_valid_surrogate_2nd_invalid.json": (False, "unpaired surrogate escape"),
    "i_string_UTF-16LE_with_BOM.json": (False, "not UTF-8"),
    "i_string_UTF-8_invalid_sequence.json": (False, "invalid UTF-8"),
    "i_string_UTF8_surrogate_U+D800.json": (False, "encoded surrogate is invalid UTF-8"),
    "i_string_incomplete_surrogate_and_escape_valid.json": (False, "lone surrogate escape"),
    "i_string_incomplete_surrogate_pair.json": (False, "lone surrogate escape"),
    "i_string_incomplete_surrogates_escape_valid.json": (False, "lone surrogate escape"),
    "i_string_invalid_lonely_surrogate.json": (False, "lone surrogate escape"),
    "i_string_invalid_surrogate.json": (False, "lone surrogate escape"),
    "i_string_invalid_utf-8.json": (False, "invalid UTF-8"),
    "i_string_inverted_surrogates_U+1D11E.json": (False, "low surrogate first"),
    "i_string_iso_latin_1.json": (False, "invalid UTF-8"),
    "i_string_lone_second_surrogate.json": (False, "lone surrogate escape"),
    "i_string_lone_utf8_continuation_byte.json": (False, "invalid UTF-8"),
    "i_string_not_in_unicode_range.json": (False, "above U+10FFFF is invalid UTF-8"),
    "i_string_overlong_sequence_2_bytes.json": (False, "overlong UTF-8"),
    "i_string_overlong_sequence_6_bytes.json": (False, "invalid UTF-8"),
    "i_string_overlong_sequence_6_bytes_null.json": (False, "invalid UTF-8"),
    "i_string_truncated-utf-8.json": (False, "truncated UTF-8"),
    "i_string_utf16BE_no_BOM.json": (False, "not UTF-8"),
    "i_string_utf16LE_no_BOM.json": (False, "not UTF-8"),
    "i_structure_500_nested_arrays.json": (True, "within the 1024 nesting limit"),
    "i_structure_UTF-8_BOM_empty_object.json": (False, "a byte order mark is not whitespace"),
}






@pytest.mark.parametrize("path", [p for p in FILES if p.name.startswith("y_")], ids=lambda p: p.name)
def test_accepted(path):
    document = path.read_bytes()
    assert same(loads(document), json.loads(document))


@pytest.mark.parametrize("path", [p for p in FILES if p.name.startswith("n_")], ids=lambda p: p.name)
def test_rejected(path):
    with pytest.raises(JSONDecodeError):
        loads(path.read_bytes())


@pytest.mark.parametrize("path", [p for p in FILES if p.name.startswith("i_")], ids=lambda p: p.name)
def test_implementation_defined(path):
    accepted, _reason = IMPLEMENTATION_DEFINED[path.name]
    document = path.read_bytes()
    if accepted:
        assert same(loads(document), json.loads(document, parse_int=int_or_float))
    else:
        with pytest.raises(JSONDecodeError):
            loads(document)


def test_the_corpus_is_there():
    assert len(FILES) > 300
    assert {p.name for p in FILES if p.name.startswith("i_")} == set(IMPLEMENTATION_DEFINED)
