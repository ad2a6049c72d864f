"""The schema document of a Python provider: `my_provider.py --schema` through Provider.run()."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from cpci.schema import Column, document

SCRIPT = textwrap.dedent(
    """
    import sys
    from cpci import Provider
    from cpci.schema import Column

    provider = Provider()

    @provider.table("DiskUse", version=2,
                    columns=["mount", Column("free", "integer", unit="bytes", help="Free space"),
                             Column("note", label=False)])
    def disk(request):
        return [("/", 1, "x")]

    @provider.table("Loose")
    def loose(request):
        return []

    sys.exit(provider.run())
    """
)


def test_the_script_prints_its_schema_instead_of_connecting(tmp_path: Path) -> None:
    script = tmp_path / "my_provider.py"
    script.write_text(SCRIPT)
    env = dict(os.environ)
    env.pop("CP_PORT", None)
    done = subprocess.run(
        [sys.executable, str(script), "--schema"], capture_output=True, text=True, env=env,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    doc = json.loads(done.stdout)
    assert doc["schema"] == 1
    assert doc["groups"] == [
        {
            "name": "DiskUse",
            "version": 2,
            "columns": [
                {"name": "mount", "type": "text"},
                {"name": "free", "type": "integer", "help": "Free space", "unit": "bytes"},
                {"name": "note", "type": "text", "label": False},
            ],
        },
        {"name": "Loose", "version": 1, "columns": []},
    ]


def test_a_column_is_a_name_that_carries_its_type() -> None:
    c = Column("free", "number", unit="seconds")
    assert c == "free" and isinstance(c, str)
    assert (c.type, c.unit) == ("number", "seconds")


@pytest.mark.parametrize(
    "args, message",
    [(("",), "needs a name"), (("x", "float"), "type is one of"),
     (("x", "integer", "", "", True), "only a text column")],
)
def test_wrong_columns_are_refused(args: tuple, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        Column(*args)


def test_document_of_tables_without_columns() -> None:
    class T:
        name, version, columns = "G", 1, None

    assert json.loads(document({"G": T()})) == {
        "schema": 1, "groups": [{"name": "G", "version": 1, "columns": []}]
    }
