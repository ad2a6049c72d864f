"""The landing page in a real browser: Debian's chromium, headless, loads it from the fixture
server; its DOM must hold one row per provider and collection, with a hostile provider's name
and error shown as text and never run as markup; a screenshot is kept in the test's folder.
Skipped (with a message) when chromium is not installed.
"""
from __future__ import annotations

import html.parser
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from test_web_e2e import Proc, procs, start_fixture  # noqa: F401

_given = os.environ.get("BRIDGE_CHROMIUM", "")
CHROMIUM = (_given if _given and not _given.endswith("-NOTFOUND") else
            shutil.which("chromium") or "")
OUTPUT = Path(os.environ.get("BRIDGE_TEST_OUTPUT", "."))

HOSTILE_NAME = "<img src=x onerror=alert(1)>"
HOSTILE_ERROR = "</td></tr></table><script>document.title='owned'</script>"


def chromium(*args: str) -> subprocess.CompletedProcess[str]:
    with tempfile.TemporaryDirectory(prefix="chromium-profile-") as profile:
        argv = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")  # its sandbox refuses to run as root
        return subprocess.run(argv + list(args), capture_output=True, text=True, timeout=120)


class Rows(html.parser.HTMLParser):
    """The rows of the two tables as lists of cell texts, and every element seen."""

    def __init__(self) -> None:
        super().__init__()
        self.tables: dict[str, list[list[str]]] = {}
        self.elements: list[str] = []
        self.title = ""
        self._table = ""
        self._row: list[str] | None = None
        self._cell: list[str] | None = None
        self._in_title = False

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.elements.append(tag)
        if tag == "table":
            self._table = dict(attrs).get("id") or ""
            self.tables[self._table] = []
        elif tag == "tr":
            self._row = []
        elif tag == "td" and self._row is not None:
            self._cell = []
        elif tag == "title":
            self._in_title = True

    def handle_endtag(self, tag: str) -> None:
        if tag == "td" and self._cell is not None and self._row is not None:
            self._row.append("".join(self._cell))
            self._cell = None
        elif tag == "tr" and self._row is not None:
            if self._row:
                self.tables[self._table].append(self._row)
            self._row = None
        elif tag == "title":
            self._in_title = False

    def handle_data(self, data: str) -> None:
        if self._cell is not None:
            self._cell.append(data)
        if self._in_title:
            self.title += data


@pytest.mark.skipif(not CHROMIUM, reason="chromium is not installed (tools/install-deps.sh test)")
def test_landing_page_in_headless_chromium(procs: list[Proc], tmp_path: Path) -> None:
    address = start_fixture(procs, tmp_path, "--hostile-provider")
    url = f"http://{address}/"
    dom = chromium("--dump-dom", url)
    assert dom.returncode == 0, dom.stderr[-2000:]
    page = Rows()
    page.feed(dom.stdout)
    assert page.title == "cpci-bridge"  # the hostile script never ran
    assert "script" not in page.elements and "img" not in page.elements
    providers = {row[0]: row for row in page.tables["providers"]}
    assert set(providers) == {"alpha", "beta", HOSTILE_NAME}
    assert providers["alpha"][1:4] == ["registered", "0", ""]
    assert providers["beta"][1:4] == ["backoff", "2", "exited with status 1"]
    assert providers[HOSTILE_NAME][1:4] == ["backoff", "3", HOSTILE_ERROR]
    assert [row[4] for row in page.tables["providers"]] == ["/probe"] * 3
    collections = {row[0]: row for row in page.tables["collections"]}
    assert set(collections) == {"alpha-disk", "alpha-os", "beta-slow"}
    assert collections["alpha-disk"][1:4] == ["alpha", "disk", "ok"]
    assert collections["alpha-disk"][4] == "2026-01-01 00:00:00 UTC"
    assert collections["alpha-disk"][5] == "2.5 s"
    assert 'href="probe?provider=alpha"' in dom.stdout
    assert 'href="metrics"' in dom.stdout and 'href="api/v1/providers"' in dom.stdout

    OUTPUT.mkdir(parents=True, exist_ok=True)
    shot = OUTPUT / "landing_page.png"
    shot.unlink(missing_ok=True)
    r = chromium(f"--screenshot={shot}", "--window-size=1200,800", url)
    assert r.returncode == 0, r.stderr[-2000:]
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert shot.stat().st_size > 5000
