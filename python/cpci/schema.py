"""The column schema of a provider's tables, as the JSON document cpci-bridge reads.

A provider's tables carry no column names on the wire; cpci-bridge learns them from this
document. `python3 my_provider.py --schema` prints it: Provider.run() sees the argument and
prints instead of connecting. Name columns as usual, or with Column to give a type, a help
text and a unit:

    from cpci.schema import Column

    @provider.table("DiskUse", columns=["mount", Column("free", "integer", unit="bytes")])

A plain name is a text column. Column is a str, so everything else that takes a column name
takes one.
"""

import json
import sys
from typing import Any, Dict, List, Mapping, Optional, Sequence

TYPES = ("text", "integer", "number")


class Column(str):
    """A column name with its type ("text", "integer" or "number"), help text and unit (a base
    unit such as "bytes" or "seconds"); label=False keeps a text column out of the labels."""

    type: str
    help: str
    unit: str
    label: Optional[bool]

    def __new__(
        cls,
        name: str,
        type: str = "text",
        help: str = "",
        unit: str = "",
        label: Optional[bool] = None,
    ) -> "Column":
        if not name:
            raise ValueError("a column needs a name")
        if type not in TYPES:
            raise ValueError(f"a column's type is one of {', '.join(TYPES)}, not {type!r}")
        if label and type != "text":
            raise ValueError("only a text column can be a label")
        column = super().__new__(cls, name)
        column.type = type
        column.help = help
        column.unit = unit
        column.label = label
        return column


def _column(name: str) -> Dict[str, Any]:
    out: Dict[str, Any] = {"name": str(name), "type": getattr(name, "type", "text")}
    for key in ("help", "unit"):
        value = getattr(name, key, "")
        if value:
            out[key] = value
    if getattr(name, "label", None) is False:
        out["label"] = False
    return out


def document(tables: Mapping[str, Any]) -> str:
    """The schema document of registered tables (each with .name, .version and .columns, a
    list of names or None), one line ending in a newline."""
    groups: List[Dict[str, Any]] = []
    for table in tables.values():
        columns: Sequence[str] = table.columns or []
        groups.append(
            {"name": table.name, "version": table.version, "columns": [_column(c) for c in columns]}
        )
    return json.dumps({"schema": 1, "groups": groups}, ensure_ascii=False) + "\n"


def asked(argv: Sequence[str]) -> bool:
    """Whether the command line asks for the schema."""
    return "--schema" in argv[1:]


def print_schema(tables: Mapping[str, Any]) -> int:
    """Prints the document on standard output; returns the exit status."""
    try:
        sys.stdout.write(document(tables))
        sys.stdout.flush()
    except OSError:
        return 1
    return 0
