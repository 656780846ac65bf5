"""sealwick.utilities: the base64 convention and UTC ISO 8601 time text."""
import base64
import binascii
import datetime as dt
import inspect
import os

import pytest

from sealwick import utilities
from sealwick.utilities import b64d, b64e, parse_iso, utc_now_iso


@pytest.mark.parametrize("n, length, tail", [(0, 0, ""), (1, 4, "=="), (2, 4, "="), (3, 4, ""), (16, 24, "=="),
                                             (32, 44, "="), (1000, 1336, "=="), (1001, 1336, "=")])
def test_b64e_length_padding_and_round_trip(n, length, tail):
    data = os.urandom(n)
    text = b64e(data)
    assert type(text) is str and len(text) == length
    assert text == base64.b64encode(data).decode()
    assert text.endswith(tail) and not text[:len(text) - len(tail)].endswith("=")
    assert b64d(text) == data


def test_b64e_takes_any_bytes_like_and_uses_the_standard_alphabet():
    data = b"\xfb\xff\xbf"
    assert b64e(data) == b64e(bytearray(data)) == b64e(memoryview(data)) == "+/+/"
    assert b64d("+/+/") == data


def test_b64d_skips_white_space_and_foreign_characters():
    data = os.urandom(40)
    text = b64e(data)
    spaced = " ".join(text[i:i + 3] for i in range(0, len(text), 3))
    assert b64d(spaced) == data
    assert b64d("\n".join(text[i:i + 5] for i in range(0, len(text), 5)) + "\n") == data
    assert b64d("QUJD\u00e9") == b"ABC"  # non-ASCII character skipped
    assert b64d("QUJD====") == b"ABC"  # padding after a whole group changes nothing


def test_b64d_of_urlsafe_text_drops_dash_and_underscore():
    data = b"\xfb\xff\xbf\xfb\xff\xbf"
    urlsafe = base64.urlsafe_b64encode(data).decode()
    assert urlsafe == "-_-_-_-_"
    assert b64d(urlsafe) == b""  # every character skipped
    assert b64d("QUJD-_-_") == b"ABC"
    with pytest.raises(binascii.Error):
        b64d("QQ-_")  # two data characters left without their padding


@pytest.mark.parametrize("text", [b64e(bytes(16))[:-1], "QUJDR", "QUJDRE", "QUJDREV", "Q"])
def test_b64d_refuses_incomplete_groups(text):
    with pytest.raises(binascii.Error) as info:
        b64d(text)
    assert isinstance(info.value, ValueError)
    with pytest.raises(binascii.Error):
        base64.b64decode(text.encode())


@pytest.mark.parametrize("call, value, error", [
    (b64e, "text", TypeError), (b64e, None, TypeError),
    (b64d, b"QUJD", AttributeError), (b64d, None, AttributeError),
    (b64d, "QUJD\ud800", UnicodeEncodeError),
    (parse_iso, "not a date", ValueError), (parse_iso, None, TypeError), (parse_iso, b"2024-01-01", TypeError),
])
def test_helpers_raise_the_error_kind_of_each_bad_argument(call, value, error):
    with pytest.raises(error):
        call(value)


def test_utc_now_iso_form_and_round_trip():
    before = dt.datetime.now(dt.timezone.utc)
    text = utc_now_iso()
    after = dt.datetime.now(dt.timezone.utc)
    assert text.endswith("+00:00") and "T" in text and "Z" not in text
    assert len(text) == (25 if text[19] == "+" else 32)
    moment = parse_iso(text)
    assert moment.tzinfo is not None and moment.utcoffset() == dt.timedelta(0)
    assert before <= moment <= after
    assert moment.isoformat() == text


def test_parse_iso_reads_aware_and_naive_texts():
    aware = parse_iso("2024-05-06T07:08:09.000010+00:00")
    assert aware == dt.datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=dt.timezone.utc)
    assert parse_iso("2024-05-06T07:08:09+00:00").isoformat() == "2024-05-06T07:08:09+00:00"  # 25 characters
    naive = parse_iso("2024-05-06T07:08:09")
    assert naive.tzinfo is None and naive == dt.datetime(2024, 5, 6, 7, 8, 9)
    assert parse_iso("2024-05-06T07:08:09+02:00").utcoffset() == dt.timedelta(hours=2)


def test_module_namespace_and_signatures():
    names = [n for n in vars(utilities) if not n.startswith("__")]
    assert names == ["base64", "datetime", "timezone", "b64e", "b64d", "utc_now_iso", "parse_iso"]
    assert utilities.datetime is dt.datetime and utilities.timezone is dt.timezone
    assert utilities.__doc__ is None
    assert str(inspect.signature(b64e)) == "(b: bytes) -> str"
    assert str(inspect.signature(b64d)) == "(s: str) -> bytes"
    assert str(inspect.signature(utc_now_iso)) == "() -> str"
    assert inspect.signature(parse_iso).return_annotation is dt.datetime
    for fn in (b64e, b64d, utc_now_iso, parse_iso):
        assert fn.__doc__ is None and fn.__module__ == "sealwick.utilities" and fn.__qualname__ == fn.__name__


def test_operations_look_up_module_names_at_call_time(monkeypatch):
    class FakeBase64:
        @staticmethod
        def b64encode(b):
            return b"patched"
    monkeypatch.setattr(utilities, "base64", FakeBase64)
    assert b64e(b"x") == "patched"
