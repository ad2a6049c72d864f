"""The framework's answer path: rows turned to text a column at a time, and the values of a
whole answer handed to the library as one block.

Turning 12,000 values to text one by one costs more than everything else an answer needs; a
column usually holds values of one kind (all text, all numbers, all None), which one built-in
call over the column converts. The texts then go to the library as one block of NUL-ended
texts (cp_SetAttributeRowsPacked, since libcpci 1.2): one join and one encode for the answer,
where an array of pointers would cost a Python step per value. With an older library, rows of
different widths, or a value that holds a NUL, the answer goes the way it went before
(Connection._send_texts: an array of pointers into the same block).

A None is sent as the empty text: the library writes a null value and an empty one alike, so
the block needs no mark for a missing value. Every answer is the same bytes on every path.
"""

from __future__ import annotations

from itertools import chain, repeat
from typing import Any, Callable, List, Optional, Sequence

from ._connection import CP_ERR_STATE, CP_OK, Connection, Error, Text, _encode, _text

_NONE = type(None)
_STR_ONLY = {str}
_NONE_ONLY = {_NONE}
_STR_OR_NONE = {str, _NONE}
_STR_OR_NUMBERS = {str, int, float}  # str() gives what _text gives these, and never fails

PACKED_OPERATION = "cp_SetAttributeRowsPacked"


def _column_texts(column: Sequence[Any]) -> Sequence[str]:
    """One column's values as texts, as _text turns each of them, by the cheapest call that
    suits every value of the column."""
    kinds = set(map(type, column))
    if kinds <= _STR_ONLY:
        return column
    if kinds <= _STR_OR_NUMBERS:
        return list(map(str, column))
    if kinds <= _NONE_ONLY:
        return list(repeat("", len(column)))
    if kinds <= _STR_OR_NONE:
        return ["" if v is None else v for v in column]
    return [v if v.__class__ is str else _text(v) for v in column]


def column_texts(rows: Sequence[Sequence[Any]], width: int) -> List[str]:
    """The values of `rows` (tuples or lists of `width` values each, already checked) as one
    list of texts, row after row, each value as _text turns it."""
    if not rows or width == 0:
        return []
    if len(rows) == 1:
        return [v if v.__class__ is str else _text(v) for v in rows[0]]
    columns = map(_column_texts, zip(*rows))
    return list(chain.from_iterable(zip(*columns)))


def _operation(connection: Connection) -> Optional[Callable[..., int]]:
    """The library's cp_SetAttributeRowsPacked (its prototype set by _lib.load), or None when
    the library is older than 1.2."""
    return getattr(connection._lib, PACKED_OPERATION, None)


def send_texts(
    connection: Connection, request_id: Text, texts: List[str], counts: List[int]
) -> None:
    """Connection._send_texts through one cp_SetAttributeRowsPacked call where it can: sets
    the rows (`texts` holds the values of all rows one after another, `counts` the number of
    values of each row) and sends the answer. Raises Error as the library refuses."""
    operation = _operation(connection)
    width = counts[0] if counts else 0
    if operation is None or not counts or counts.count(width) != len(counts):
        connection._send_texts(request_id, texts, counts)
        return
    texts.append("")  # the last value's NUL
    block = "\0".join(texts).encode("utf-8", "surrogateescape")
    texts.pop()
    rc = operation(block, len(block), width, len(counts), _encode(request_id))
    if rc == CP_ERR_STATE:
        # A value that holds a NUL of its own makes the block one text too long, which the
        # library refuses whole (and traces), and so does every call in the wrong state: the
        # answer goes the other way, which cuts such a value at its NUL as it always did, or
        # raises the same error.
        connection._send_texts(request_id, texts, counts)
        return
    if rc != CP_OK:
        raise Error(rc, PACKED_OPERATION)
    connection.send_data(request_id)
