"""datetime, date and time values: texts, offsets, options, tzinfo failures, late import."""

import datetime as dt
import itertools
import random
import subprocess
import sys
import textwrap

import pytest

from quarvel import (
    OPT_NAIVE_UTC,
    OPT_OMIT_MICROSECONDS,
    OPT_PASSTHROUGH_DATETIME,
    OPT_UTC_Z,
    dumps,
)

UTC = dt.timezone.utc


def tz(**kwargs):
    return dt.timezone(dt.timedelta(**kwargs))


CASES = [
    (dt.date(2024, 3, 9), 0, b'"2024-03-09"'),
    (dt.date(1, 1, 1), 0, b'"0001-01-01"'),
    (dt.date(2024, 3, 9), OPT_NAIVE_UTC | OPT_UTC_Z | OPT_OMIT_MICROSECONDS, b'"2024-03-09"'),
    (dt.datetime(2024, 3, 9, 7, 5, 3), 0, b'"2024-03-09T07:05:03"'),
    (dt.datetime(2024, 3, 9, 7, 5, 3, 1), 0, b'"2024-03-09T07:05:03.000001"'),
    (dt.datetime(2024, 3, 9, 7, 5, 3, 500000), OPT_OMIT_MICROSECONDS, b'"2024-03-09T07:05:03"'),
    (dt.datetime(2024, 3, 9, 7, 5, 3), OPT_NAIVE_UTC, b'"2024-03-09T07:05:03+00:00"'),
    (dt.datetime(2024, 3, 9, 7, 5, 3), OPT_NAIVE_UTC | OPT_UTC_Z, b'"2024-03-09T07:05:03Z"'),
    (dt.datetime(2024, 3, 9, tzinfo=UTC), 0, b'"2024-03-09T00:00:00+00:00"'),
    (dt.datetime(2024, 3, 9, tzinfo=UTC), OPT_UTC_Z, b'"2024-03-09T00:00:00Z"'),
    (dt.datetime(2024, 3, 9, tzinfo=UTC), OPT_NAIVE_UTC, b'"2024-03-09T00:00:00+00:00"'),
    (dt.datetime(1, 1, 1, tzinfo=tz(hours=5, minutes=30)), 0, b'"0001-01-01T00:00:00+05:30"'),
    (dt.datetime(1, 1, 1, tzinfo=tz(hours=-3, minutes=-30)), 0, b'"0001-01-01T00:00:00-03:30"'),
    (dt.datetime(1, 1, 1, tzinfo=tz(seconds=-1)), 0, b'"0001-01-01T00:00:00-00:00:01"'),
    (dt.datetime(1, 1, 1, tzinfo=tz(microseconds=1)), 0, b'"0001-01-01T00:00:00+00:00:00.000001"'),
    (
        dt.datetime(1, 1, 1, tzinfo=tz(microseconds=-500000)),
        OPT_OMIT_MICROSECONDS,
        b'"0001-01-01T00:00:00-00:00:00.500000"',
    ),
    (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=tz(hours=23, minutes=59, seconds=59, microseconds=999999)),
     0, b'"9999-12-31T23:59:59.999999+23:59:59.999999"'),
    (dt.time(23, 59, 59, 999999), 0, b'"23:59:59.999999"'),
    (dt.time(0, 0), 0, b'"00:00:00"'),
    (dt.time(0, 0), OPT_NAIVE_UTC, b'"00:00:00"'),
    (dt.time(0, 0, tzinfo=UTC), OPT_UTC_Z, b'"00:00:00+00:00"'),
    (dt.time(1, 2, 3, 4, tzinfo=tz(hours=-1)), OPT_OMIT_MICROSECONDS, b'"01:02:03-01:00"'),
]


@pytest.mark.parametrize(("value", "option", "expected"), CASES)
def test_texts(value, option, expected):
    assert dumps(value, option=option) == expected
    assert dumps({"v": [value]}, option=option) == b'{"v":[' + expected + b"]}"


@pytest.mark.parametrize(
    "value", [dt.date(2024, 1, 1), dt.datetime(2024, 1, 1), dt.time(1, 2), dt.datetime(2024, 1, 1, tzinfo=UTC)]
)
def test_passthrough_datetime(value):
    with pytest.raises(TypeError) as info:
        dumps(value, option=OPT_PASSTHROUGH_DATETIME)
    assert str(info.value) == "Type is not JSON serializable: datetime." + type(value).__name__
    assert dumps(value, option=OPT_PASSTHROUGH_DATETIME, default=lambda v: "x") == b'"x"'


def test_subclasses_go_to_default():
    class Stamp(dt.datetime):
        pass

    with pytest.raises(TypeError, match="^Type is not JSON serializable: Stamp$"):
        dumps(Stamp(2024, 1, 1))


class FixedZone(dt.tzinfo):
    def __init__(self, result):
        self.result = result

    def utcoffset(self, value):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def tzname(self, value):
        return None

    def dst(self, value):
        return None


def test_utcoffset_none_is_naive():
    value = dt.datetime(2024, 1, 1, tzinfo=FixedZone(None))
    assert dumps(value) == b'"2024-01-01T00:00:00"'
    assert dumps(value, option=OPT_NAIVE_UTC | OPT_UTC_Z) == b'"2024-01-01T00:00:00Z"'


@pytest.mark.parametrize(
    ("result", "kind", "detail"),
    [
        (ValueError("boom"), "datetime", "ValueError: boom"),
        (ValueError(), "datetime", "ValueError"),
        (ValueError("a\x00b"), "datetime", None),
        (dt.timedelta(hours=24), "datetime", "ValueError: "),
        (dt.timedelta(hours=-24), "datetime", "ValueError: "),
        (5, "datetime", "TypeError: "),
        (ValueError("boom"), "time", "ValueError: boom"),
    ],
)
def test_utcoffset_failures(result, kind, detail):
    zone = FixedZone(result)
    value = dt.datetime(2024, 1, 1, tzinfo=zone) if kind == "datetime" else dt.time(1, tzinfo=zone)
    with pytest.raises(TypeError) as info:
        dumps([1, value])
    message = str(info.value)
    if detail is None:
        assert message == "quarvel: error"
    elif detail.endswith(": "):
        assert message.startswith(f"{kind}.utcoffset() raised {detail}")
    else:
        assert message == f"{kind}.utcoffset() raised {detail}"
    assert isinstance(info.value.__cause__, Exception)
    if isinstance(result, BaseException):
        assert info.value.__cause__ is result


def isoformat_text(value, option):
    """The expected text, derived from isoformat() by the documented differences."""
    if isinstance(value, dt.datetime):
        if option & OPT_OMIT_MICROSECONDS:
            value = value.replace(microsecond=0)
        text = value.isoformat()
        if value.utcoffset() is None and option & OPT_NAIVE_UTC:
            text += "+00:00"
        if option & OPT_UTC_Z and text.endswith("+00:00"):
            text = text[:-6] + "Z"
        return text
    if isinstance(value, dt.time):
        if option & OPT_OMIT_MICROSECONDS:
            value = value.replace(microsecond=0)
        return value.isoformat()
    return value.isoformat()


def random_zone(rng):
    choice = rng.random()
    if choice < 0.3:
        return None
    if choice < 0.4:
        return UTC
    if choice < 0.7:
        return tz(hours=rng.randrange(-23, 24), minutes=rng.choice([0, 30, 45]))
    return tz(microseconds=rng.randrange(-86399999999, 86400000000))


def random_temporal(rng):
    kind = rng.random()
    micro = rng.choice([0, rng.randrange(1000000)])
    if kind < 0.5:
        return dt.datetime(
            rng.randrange(1, 10000), rng.randrange(1, 13), rng.randrange(1, 29),
            rng.randrange(24), rng.randrange(60), rng.randrange(60), micro, tzinfo=random_zone(rng),
        )
    if kind < 0.75:
        return dt.date(rng.randrange(1, 10000), rng.randrange(1, 13), rng.randrange(1, 29))
    return dt.time(rng.randrange(24), rng.randrange(60), rng.randrange(60), micro, tzinfo=random_zone(rng))


def test_random_values_under_every_option_combination():
    rng = random.Random(3)
    flags = [OPT_NAIVE_UTC, OPT_UTC_Z, OPT_OMIT_MICROSECONDS, OPT_PASSTHROUGH_DATETIME]
    combos = [sum(c) for n in range(5) for c in itertools.combinations(flags, n)]
    for _ in range(10_000):
        value = random_temporal(rng)
        for option in combos:
            if option & OPT_PASSTHROUGH_DATETIME:
                assert dumps(value, option=option, default=lambda v: "passed") == b'"passed"'
                continue
            assert dumps(value, option=option) == f'"{isoformat_text(value, option)}"'.encode(), (value, option)


LATE_IMPORT = textwrap.dedent(
    """
    import sys
    assert "_datetime" not in sys.modules and "datetime" not in sys.modules, sorted(sys.modules)
    import quarvel

    class Later:
        pass

    def default(value):
        import datetime
        return datetime.datetime(2024, 3, 9, 7, 5, 3)

    assert quarvel.dumps([Later()], default=default) == b'["2024-03-09T07:05:03"]'
    import datetime
    assert quarvel.dumps(datetime.date(2024, 1, 2)) == b'"2024-01-02"'
    print("ok")
    """
)


def test_datetime_imported_after_the_module_and_inside_default():
    result = subprocess.run(
        [sys.executable, "-I", "-c", LATE_IMPORT], capture_output=True, text=True, check=False
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"
