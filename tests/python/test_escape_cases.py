"""The Python agent's escaping against the table of cases that the C encoder's tests read too
(tests/agent/escape_cases.tsv), so that the two agents write the same bytes."""
import pathlib
import re
from typing import List, Tuple

import pytest

from cpci.testing import escape

TABLE = pathlib.Path(__file__).resolve().parent.parent / "agent" / "escape_cases.tsv"


def unescape_field(field: str) -> bytes:
    r"""The bytes a field stands for: \t \n \r \0 \\ and \xHH, the rest as it is."""
    named = {"t": "\t", "n": "\n", "r": "\r", "0": "\0"}

    def one(match: "re.Match[str]") -> str:
        text = match.group(0)
        if text[1] == "x":
            byte = int(text[2:], 16)
            return chr(byte) if byte < 0x80 else chr(0xDC00 + byte)
        return named.get(text[1], text[1])

    # Bytes of 0x80 and up travel as surrogates, so that invalid UTF-8 survives the round.
    replaced = re.sub(r"\\x[0-9a-fA-F]{2}|\\.", one, field)
    return replaced.encode("utf-8", "surrogateescape")


def cases() -> List[Tuple[str, bytes, bytes]]:
    found = []
    for line in TABLE.read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        assert len(fields) == 3, f"not NAME<TAB>VALUE<TAB>EXPECTED: {line!r}"
        found.append((fields[0], unescape_field(fields[1]), unescape_field(fields[2])))
    return found


def test_the_table_has_its_cases() -> None:
    names = [name for name, _, _ in cases()]
    assert len(names) >= 15
    assert "invalid utf-8" in names and "nul ends the text" in names


@pytest.mark.parametrize("name,value,expected", cases())
def test_escape_writes_the_tables_bytes(name: str, value: bytes, expected: bytes) -> None:
    text = value.decode("utf-8", "surrogateescape")
    assert escape(text).encode("utf-8", "surrogateescape") == expected, name
