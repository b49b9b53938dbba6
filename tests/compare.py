"""How the tests compare decoded values with the standard library's, shared by every test and by
the loads fuzz harness."""

import struct


def int_or_float(text):
    """The decoder's rule for integer literals: int within the 64-bit ranges, float beyond."""
    value = int(text)
    return value if -(2**63) <= value < 2**64 else float(text)


def same(a, b, ordered=True):
    """Equal values of equal types, floats bit for bit, and dict keys in the same order when
    ordered. Iterative: documents nest deeper than the interpreter's recursion limit."""
    pending = [(a, b)]
    while pending:
        a, b = pending.pop()
        if type(a) is not type(b):
            return False
        if isinstance(a, float):
            if struct.pack("<d", a) != struct.pack("<d", b):
                return False
        elif isinstance(a, list):
            if len(a) != len(b):
                return False
            pending.extend(zip(a, b))
        elif isinstance(a, dict):
            if (list(a) != list(b)) if ordered else (a.keys() != b.keys()):
                return False
            pending.extend((a[k], b[k]) for k in a)
        elif a != b:
            return False
    return True
