"""cpci-bridge scraped by the real Prometheus server (Debian's), end to end.

A private Prometheus (its own configuration and data folder, ephemeral ports on 127.0.0.1)
scrapes a bridge that runs real providers: cpci-exec tables and the test provider. One job
scrapes /metrics as Prometheus asks (OpenMetrics), one through a small proxy that asks for the
text format 0.0.4. The test reads Prometheus's HTTP API: the series with their labels and
values, a removed row's series gone after the next scrape, a failed provider's health series,
and a slow collection that does not cost the scrape (the scrape timeout is honoured).

Paths from the environment (ctest): CPCI_BRIDGE, CPCI_EXEC, CPCI_SOURCE_DIR; PROMETHEUS may
name the server (default: prometheus on PATH).
"""

import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional

import pytest

BRIDGE = os.environ["CPCI_BRIDGE"]
EXEC = os.environ["CPCI_EXEC"]
SOURCE = Path(os.environ["CPCI_SOURCE_DIR"])
FAULT = SOURCE / "tests" / "bridge" / "fault_provider.py"
PROMETHEUS = os.environ.get("PROMETHEUS") or shutil.which("prometheus") or "prometheus"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(check: Callable[[], Any], timeout: float = 60, what: str = "") -> Any:
    deadline = time.monotonic() + timeout
    last: Any = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(0.2)
    raise AssertionError(f"not within {timeout} s: {what} (last: {last!r})")


class TextProxy(http.server.BaseHTTPRequestHandler):
    """Forwards a scrape to the bridge asking for the text format, as a scraper that speaks
    only 0.0.4 would."""

    target = ""

    def do_GET(self) -> None:  # noqa: N802
        headers = {"Accept": "text/plain;version=0.0.4"}
        timeout = self.headers.get("X-Prometheus-Scrape-Timeout-Seconds")
        if timeout:
            headers["X-Prometheus-Scrape-Timeout-Seconds"] = timeout
        req = urllib.request.Request(self.target + self.path, headers=headers)
        with urllib.request.urlopen(req, timeout=30) as r:
            body = r.read()
            self.send_response(r.status)
            self.send_header("Content-Type", r.headers["Content-Type"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def log_message(self, *args: Any) -> None:
        pass


class Stack:
    def __init__(self, tmp: Path) -> None:
        self.tmp = tmp
        self.procs: List[subprocess.Popen] = []
        self.proxy: Optional[http.server.HTTPServer] = None

    def start_bridge(self) -> str:
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join([str(Path(EXEC).parent), env["PATH"]])
        env.pop("CP_PORT", None)
        log = open(self.tmp / "bridge.log", "w")
        p = subprocess.Popen([BRIDGE, "--config", str(self.tmp / "bridge.toml"),
                              "--web.listen-address", "127.0.0.1:0"],
                             cwd=self.tmp, env=env, stdout=log, stderr=log)
        self.procs.append(p)
        self.bridge = p
        line = eventually(lambda: re.search(r"listening on (127\.0\.0\.1:\d+)",
                                            (self.tmp / "bridge.log").read_text()),
                          30, "the bridge's start line")
        return line.group(1)

    def start_proxy(self, bridge: str) -> str:
        handler = type("Proxy", (TextProxy,), {"target": "http://" + bridge})
        self.proxy = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.proxy.serve_forever, daemon=True).start()
        return "127.0.0.1:%d" % self.proxy.server_address[1]

    def start_prometheus(self, bridge: str, proxy: str) -> str:
        port = free_port()
        (self.tmp / "prometheus.yml").write_text(f"""
global:
  scrape_interval: 2s
  scrape_timeout: 2s
scrape_configs:
  - job_name: bridge
    static_configs:
      - targets: ['{bridge}']
  - job_name: bridge_text
    static_configs:
      - targets: ['{proxy}']
""")
        log = open(self.tmp / "prometheus.log", "w")
        p = subprocess.Popen([PROMETHEUS, "--config.file=" + str(self.tmp / "prometheus.yml"),
                              "--storage.tsdb.path=" + str(self.tmp / "data"),
                              "--web.listen-address=127.0.0.1:%d" % port],
                             cwd=self.tmp, stdout=log, stderr=log)
        self.procs.append(p)
        self.api = "http://127.0.0.1:%d/api/v1/" % port
        eventually(lambda: self.get("status/buildinfo") is not None, 60, "Prometheus up")
        return self.api

    def get(self, path: str, **params: str) -> Optional[Any]:
        url = self.api + path + ("?" + urllib.parse.urlencode(params) if params else "")
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                return json.load(r)["data"]
        except OSError:
            return None

    def query(self, expr: str) -> List[Dict[str, Any]]:
        data = self.get("query", query=expr)
        return data["result"] if data else []

    def value(self, expr: str) -> Optional[float]:
        r = self.query(expr)
        return float(r[0]["value"][1]) if len(r) == 1 else None

    def scrapes_after(self, job: str, moment: float) -> bool:
        data = self.get("targets") or {"activeTargets": []}
        for t in data["activeTargets"]:
            if t["labels"]["job"] == job and t["health"] == "up":
                last = t["lastScrape"][:26].rstrip("Z")
                if time.mktime(time.strptime(last[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone > moment:
                    return True
        return False

    def stop(self) -> None:
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.proxy:
            self.proxy.shutdown()


@pytest.fixture
def stack(tmp_path: Path) -> Iterator[Stack]:
    if shutil.which(PROMETHEUS) is None:
        pytest.fail("Debian's prometheus is not installed (tools/install-deps.sh test)")
    s = Stack(tmp_path)
    yield s
    s.stop()


def write_config(tmp: Path) -> None:
    (tmp / "rows.txt").write_text("a 1\nb 2\n")
    (tmp / "exec.toml").write_text(f"""
[[table]]
group = "Pairs"
columns = ["key", {{ name = "value", type = "integer" }}]
command = ["cat", "{tmp / 'rows.txt'}"]

[[table]]
group = "Slow"
columns = [{{ name = "n", type = "integer" }}]
command = ["sh", "-c", "sleep 5; echo 1"]
timeout = 30
""")
    (tmp / "bridge.toml").write_text(f"""
[[provider]]
name = "exec"
command = ["cpci-exec", "--config", "{tmp / 'exec.toml'}"]
schema_command = ["cpci-exec", "--schema", "--config", "{tmp / 'exec.toml'}"]

[[provider]]
name = "broken"
command = ["{sys.executable}", "{FAULT}", "crash"]
backoff = 0.2
backoff_max = 1

[[collect]]
provider = "exec"
group = "Pairs"
labels = {{ site = "lab" }}
min_interval = 0

[[collect]]
provider = "exec"
group = "Slow"
timeout = 30

[[collect]]
provider = "broken"
group = "T"
""")


def test_prometheus_scrapes_the_bridge(stack: Stack) -> None:
    write_config(stack.tmp)
    bridge = stack.start_bridge()
    proxy = stack.start_proxy(bridge)
    stack.start_prometheus(bridge, proxy)

    # Both jobs are up, in spite of the slow collection: the bridge answers at the deadline.
    for job in ("bridge", "bridge_text"):
        eventually(lambda: stack.value(f'up{{job="{job}"}}') == 1, 60, f"{job} up")
        duration = stack.value(f'scrape_duration_seconds{{job="{job}"}}')
        assert duration is not None and duration < 2, duration

    # The rows, with the provider's and the collect's labels and Prometheus's own.
    series = eventually(lambda: stack.query('cpci_pairs_value{job="bridge"}'), 60, "the rows")
    got = {s["metric"]["key"]: (s["metric"], float(s["value"][1])) for s in series}
    assert set(got) == {"a", "b"}
    metric, value = got["a"]
    assert value == 1
    assert metric["provider"] == "exec" and metric["site"] == "lab"
    assert metric["instance"] == bridge
    assert got["b"][1] == 2
    eventually(lambda: len(stack.query('cpci_pairs_value{job="bridge_text"}')) == 2, 60,
               "the rows through the text format")

    # The slow collection is late at every scrape: marked failed, the others served.
    eventually(lambda: stack.value('cpci_bridge_collection_success{job="bridge",collection="Slow"}') == 0,
               60, "the slow collection failed")
    assert stack.value('cpci_bridge_collection_success{job="bridge",collection="Pairs"}') == 1

    # The crashing provider: down, restarted, its collection failed.
    eventually(lambda: stack.value('cpci_bridge_provider_up{job="bridge",provider="broken"}') == 0,
               60, "the broken provider's health")
    eventually(lambda: (stack.value('cpci_bridge_provider_restarts_total{job="bridge",provider="broken"}') or 0) >= 1,
               60, "restarts counted")
    assert stack.value('cpci_bridge_collection_success{job="bridge",collection="T"}') == 0
    assert stack.value('cpci_bridge_provider_up{job="bridge",provider="exec"}') == 1

    # A row that disappears takes its series with it at the next scrape.
    (stack.tmp / "rows.txt").write_text("a 5\n")
    eventually(lambda: [s["metric"]["key"] for s in stack.query('cpci_pairs_value{job="bridge"}')] == ["a"],
               60, "b's series gone")
    assert stack.value('cpci_pairs_value{job="bridge",key="a"}') == 5
    eventually(lambda: len(stack.query('cpci_pairs_value{job="bridge_text"}')) == 1, 60,
               "b's series gone in the text job")

    # Prometheus's own per-target series are its alone.
    assert stack.query('{__name__=~"cpci_.*up",job="bridge",provider=""}') == []
    assert stack.query('{__name__=~"cpci_.*scrape_duration_seconds"}') == []
