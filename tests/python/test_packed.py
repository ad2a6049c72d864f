"""The framework's answer path (cpci._packed): rows turned to text a column at a time, and the
values of an answer handed over in one block (cp_SetAttributeRowsPacked), with the same bytes
on the wire as every older way and with a library that lacks the operation."""

from __future__ import annotations

import enum
from typing import Any, List

import pytest

import cpci
from cpci import _packed
from cpci._connection import _text
from cpci.testing import Agent


class Shown(str):
    """A str whose str() is another text: the framework sends str(value)."""

    def __str__(self) -> str:
        return "shown"


class Level(enum.IntEnum):
    HIGH = 3


ROW_SETS = {
    "texts": [("a", "b"), ("c", "d")],
    "numbers": [(1, 2.5), (-3, 1e100), (0, float("nan"))],
    "none_column": [("a", None), ("b", None)],
    "texts_and_none": [("a", None), (None, "b"), ("", "c")],
    "texts_and_numbers": [("a", 1), (2, "b")],
    "bytes": [(b"\xff\xfe", b"ok"), ("x", b"")],
    "bool_and_subclasses": [(True, Shown("raw"), Level.HIGH), (False, "plain", 7)],
    "every_kind_in_a_column": [(None,), (1,), ("s",), (b"b",), (2.5,), (Shown("x"),)],
    "one_row": [("a", None, 1, b"\xc3\xa9")],
    "lists_and_tuples": [["a", 1], ("b", None)],
    "no_values": [(), ()],
    "no_rows": [],
    "escapes": [("&<>\"'", "\n\t\r"), ("é ü", "x" * 300)],
}


@pytest.mark.parametrize("rows", ROW_SETS.values(), ids=ROW_SETS.keys())
def test_column_texts_are_each_value_as_text(rows):
    width = len(rows[0]) if rows else 0
    assert _packed.column_texts(rows, width) == [_text(v) for row in rows for v in row]


@pytest.fixture
def connection(line_agent):
    with cpci.Connection(port=line_agent.port, multithreaded=True) as conn:
        conn.register("Disks")
        conn.registration_complete()
        assert line_agent.line().startswith("<cpciRegister")
        yield conn


def _answer(connection, line_agent, request_id: str, send) -> str:
    line_agent.send(f'<dataRequest id="{request_id}"><attrGroup name="Disks"/></dataRequest>')
    connection.wait()
    send(request_id)
    return line_agent.line().replace(f'id="{request_id}"', 'id="ID"')


WIRE_CASES = dict(ROW_SETS)
WIRE_CASES.update({
    "uneven_rows": [("a",), ("b", "c"), ()],
    "a_value_with_a_nul": [("a\0b", "c"), ("d", "e")],
})


@pytest.mark.parametrize("rows", WIRE_CASES.values(), ids=WIRE_CASES.keys())
def test_every_path_sends_the_same_bytes(connection, line_agent, monkeypatch, rows):
    texts = [_text(v) for row in rows for v in row]
    counts = [len(row) for row in rows]
    calls: List[Any] = []
    operation = _packed._operation(connection)
    assert operation is not None  # this build's library has it

    def counted(*args: Any) -> int:
        rc = operation(*args)
        calls.append(rc)
        return rc

    monkeypatch.setattr(_packed, "_operation", lambda conn: counted)
    packed = _answer(connection, line_agent, "1",
                     lambda i: _packed.send_texts(connection, i, list(texts), list(counts)))
    # One call for rows of one width; refused only for a value with a NUL of its own, which
    # then goes the older way.
    uniform = bool(counts) and len(set(counts)) == 1
    refused = any("\0" in t for t in texts)
    assert calls == ([cpci.CP_ERR_STATE if refused else cpci.CP_OK] if uniform else [])
    monkeypatch.setattr(_packed, "_operation", lambda conn: None)  # a library older than 1.2
    older = _answer(connection, line_agent, "2",
                    lambda i: _packed.send_texts(connection, i, list(texts), list(counts)))

    def row_by_row(request_id: str) -> None:
        for row in rows:
            connection.set_values(request_id, [_text(v) for v in row])
        connection.send_data(request_id)

    one_by_one = _answer(connection, line_agent, "3", row_by_row)
    assert packed == older == one_by_one


def test_a_refusal_raises_the_library_error(connection):
    with pytest.raises(cpci.Error) as caught:
        _packed.send_texts(connection, "404", ["a"], [1])
    assert caught.value.code == cpci.CP_ERR_NO_REQUEST
    assert caught.value.operation == "cp_SetAttributeRowsPacked"


def test_the_framework_answers_with_one_packed_call(monkeypatch):
    calls: List[Any] = []
    real = _packed._operation

    def spied(connection):
        operation = real(connection)

        def counted(*args: Any) -> int:
            calls.append(args)
            return operation(*args)

        return counted

    monkeypatch.setattr(_packed, "_operation", spied)
    provider = cpci.Provider(threads=2)
    rows = [(f"disk{i}", i, None, 2.5 * i, "a&b") for i in range(50)]
    provider.table("Disks", columns=["name", "n", "none", "x", "t"])(lambda request: rows)
    with Agent() as agent:
        agent.start(provider)
        assert agent.collect("Disks") == [[_text(v) for v in row] for row in rows]
        assert agent.shutdown() == cpci.EXIT_SHUTDOWN
    assert len(calls) == 1
    block, size, width, count, _ = calls[0]
    assert (size, width, count) == (len(block), 5, 50)
    assert block.count(0) == 250
