"""The bridge's HTTP side as a process over the fake backend, against real clients: curl with
TLS and basic auth, and Debian's Prometheus server scraping it in both formats, with TLS and
basic auth, and with a scrape timeout shorter than a collection.

Every process is started here on 127.0.0.1 with ephemeral ports and a private folder, and
stopped by its pid.
"""
from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Iterator

import pytest

FIXTURE = os.environ["BRIDGE_WEB_FIXTURE"]
PROMETHEUS = os.environ.get("BRIDGE_PROMETHEUS", "/usr/bin/prometheus")
CURL = os.environ.get("BRIDGE_CURL", "/usr/bin/curl")
MAKE_CERTS = os.environ["BRIDGE_MAKE_TEST_CERTS"]


class Proc:
    def __init__(self, argv: list[str], log: Path) -> None:
        self.log = log
        self.handle = subprocess.Popen(argv, stdout=log.open("wb"), stderr=subprocess.STDOUT,
                                       start_new_session=True)

    def stop(self) -> None:
        if self.handle.poll() is None:
            os.killpg(self.handle.pid, signal.SIGTERM)
            try:
                self.handle.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.handle.pid, signal.SIGKILL)
                self.handle.wait()


@pytest.fixture
def procs() -> Iterator[list[Proc]]:
    started: list[Proc] = []
    yield started
    for p in reversed(started):
        p.stop()


@pytest.fixture(scope="module")
def certs(tmp_path_factory: pytest.TempPathFactory) -> Path:
    d = tmp_path_factory.mktemp("certs")
    subprocess.run(["bash", MAKE_CERTS, str(d)], check=True)
    return d


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def wait_for(cond, what: str, seconds: float = 30) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def start_fixture(procs: list[Proc], folder: Path, *args: str) -> str:
    folder.mkdir(parents=True, exist_ok=True)
    ports = folder / "ports"
    procs.append(Proc([FIXTURE, "--listen", "127.0.0.1:0", "--ports-file", str(ports), *args],
                      folder / "fixture.log"))
    wait_for(ports.exists, "the fixture server to listen", 10)
    return ports.read_text().split()[0]


def make_hash(password: str) -> str:
    return subprocess.run([FIXTURE, "--make-hash", password], check=True, capture_output=True,
                          text=True).stdout.strip()


def web_config(folder: Path, certs: Path, extra: str = "") -> Path:
    path = folder / "web.yml"
    path.write_text(
        "tls_server_config:\n"
        f"  cert_file: {certs}/server.crt\n"
        f"  key_file: {certs}/server.key\n"
        f"basic_auth_users:\n  alice: {make_hash('s3cret')}\n" + extra)
    return path


def curl(*args: str) -> tuple[int, str, str]:
    """(HTTP status or 0, the headers, curl's exit code as text)."""
    r = subprocess.run([CURL, "-s", "-o", "/dev/null", "-D", "-", "-w", "%{http_code}",
                        "--max-time", "10", *args], capture_output=True, text=True)
    out = r.stdout
    code = out[-3:] if len(out) >= 3 and out[-3:].isdigit() else "000"
    return int(code), out[:-3], str(r.returncode)


def test_curl_tls_and_basic_auth(procs: list[Proc], tmp_path: Path, certs: Path) -> None:
    address = start_fixture(procs, tmp_path, "--web-config",
                            str(web_config(tmp_path, certs)))
    url = f"https://{address}/metrics"
    ca = ["--cacert", str(certs / "ca.crt")]
    status, headers, _ = curl(*ca, url)
    assert status == 401
    assert "WWW-Authenticate: Basic" in headers
    assert curl(*ca, "-u", "alice:wrong", url)[0] == 401
    assert curl(*ca, "-u", "mallory:s3cret", url)[0] == 401
    status, headers, _ = curl(*ca, "-u", "alice:s3cret", url)
    assert status == 200
    assert "Content-Type: text/plain; version=0.0.4; charset=utf-8" in headers
    # Plain HTTP to the TLS port, and TLS below the minimum version, get no answer.
    assert curl("-u", "alice:s3cret", f"http://{address}/metrics")[0] == 0
    assert curl(*ca, "--tls-max", "1.1", "-u", "alice:s3cret", url)[0] == 0
    # A certificate nobody signed is refused by curl itself.
    assert curl("--cacert", str(certs / "other.crt"), "-u", "alice:s3cret", url)[0] == 0


def test_curl_client_certificates(procs: list[Proc], tmp_path: Path, certs: Path) -> None:
    config = tmp_path / "web.yml"
    config.write_text(
        "tls_server_config:\n"
        f"  cert_file: {certs}/server.crt\n  key_file: {certs}/server.key\n"
        "  client_auth_type: RequireAndVerifyClientCert\n"
        f"  client_ca_file: {certs}/ca.crt\n"
        "  client_allowed_sans: [client.example]\n")
    address = start_fixture(procs, tmp_path, "--web-config", str(config))
    url = f"https://{address}/-/healthy"
    ca = ["--cacert", str(certs / "ca.crt")]
    ok = curl(*ca, "--cert", str(certs / "client.crt"), "--key", str(certs / "client.key"), url)
    assert ok[0] == 200
    assert curl(*ca, url)[0] in (0, 403)
    # Signed by nobody the server trusts, though it names the allowed SAN.
    other = curl(*ca, "--cert", str(certs / "other.crt"), "--key", str(certs / "other.key"), url)
    assert other[0] in (0, 403)
    # Signed by the CA, but not for an allowed name.
    wrong = curl(*ca, "--cert", str(certs / "server.crt"), "--key", str(certs / "server.key"),
                 url)
    assert wrong[0] == 403


class Prometheus:
    def __init__(self, procs: list[Proc], folder: Path, scrape_configs: str) -> None:
        folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        config = folder / "prometheus.yml"
        config.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          "scrape_configs:\n" + scrape_configs)
        procs.append(Proc([PROMETHEUS, f"--config.file={config}",
                           f"--storage.tsdb.path={folder / 'data'}",
                           f"--web.listen-address=127.0.0.1:{self.port}"],
                          folder / "prometheus.log"))
        self.log = folder / "prometheus.log"
        wait_for(self.ready, "Prometheus to be ready", 60)

    def get(self, path: str, **params: str) -> dict:
        url = f"http://127.0.0.1:{self.port}{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.loads(r.read())

    def ready(self) -> bool:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def targets(self) -> dict[str, dict]:
        active = self.get("/api/v1/targets")["data"]["activeTargets"]
        return {t["labels"]["job"]: t for t in active}

    def wait_scraped(self, jobs: list[str], times: int = 2) -> dict[str, dict]:
        """Waits until each job was scraped, then a few scrapes more (so that the series of
        the last one are queryable)."""
        def scraped() -> bool:
            t = self.targets()
            return all(j in t and t[j]["lastScrape"] != "0001-01-01T00:00:00Z" for j in jobs)
        wait_for(scraped, f"scrapes of {jobs}: {self.log.read_text()[-2000:]}", 60)
        time.sleep(1.2 * times)
        return self.targets()

    def query(self, q: str) -> list[dict]:
        return self.get("/api/v1/query", query=q)["data"]["result"]

    def value(self, q: str) -> float:
        result = self.query(q)
        assert len(result) == 1, f"{q}: {result}"
        return float(result[0]["value"][1])


def test_prometheus_scrapes_both_formats(procs: list[Proc], tmp_path: Path) -> None:
    om = start_fixture(procs, tmp_path / "om")
    text = start_fixture(procs, tmp_path / "text", "--text-only")
    slow = start_fixture(procs, tmp_path / "slow", "--slow-ms", "20000")
    prom = Prometheus(procs, tmp_path / "prom",
                      f"  - job_name: om\n    static_configs: [{{targets: ['{om}']}}]\n"
                      f"  - job_name: text\n    static_configs: [{{targets: ['{text}']}}]\n"
                      f"  - job_name: slow\n    scrape_timeout: 1s\n"
                      f"    static_configs: [{{targets: ['{slow}']}}]\n")
    targets = prom.wait_scraped(["om", "text", "slow"])
    for job in ("om", "text", "slow"):
        assert targets[job]["health"] == "up", targets[job]
        assert prom.value(f'up{{job="{job}"}}') == 1
        assert prom.value(f'cpci_disk_free_bytes{{job="{job}",provider="alpha",mount="/home"}}') \
            == 2000
        assert prom.value(f'cpci_disk_reads_total{{job="{job}",mount="/"}}') == 5
        info = prom.query(f'cpci_os_info{{job="{job}"}}')
        assert len(info) == 1
        assert info[0]["metric"]["kernel"] == "6.1"
        assert info[0]["metric"]["arch"] == "x86_64"
        assert info[0]["value"][1] == "1"
    # The deadline is Prometheus's timeout less half a second (a 1 s timeout keeps half).
    assert prom.value('cpci_fixture_budget_seconds{job="om"}') == 0.5
    # The slow collection missed its deadline: its series are absent, the others are on time.
    assert prom.query('cpci_slow_v{job="slow"}') == []
    assert prom.value('cpci_slow_v{job="om"}') == 1
    # Prometheus saw the formats it was sent: OpenMetrics keeps the counter's metadata under
    # the family name, the text format under the sample name.
    meta = prom.get("/api/v1/targets/metadata", match_target='{job="om"}',
                    metric="cpci_disk_reads")["data"]
    assert meta and meta[0]["type"] == "counter"
    meta = prom.get("/api/v1/targets/metadata", match_target='{job="text"}',
                    metric="cpci_disk_reads_total")["data"]
    assert meta and meta[0]["type"] == "counter"


def test_prometheus_with_tls_and_basic_auth(procs: list[Proc], tmp_path: Path,
                                            certs: Path) -> None:
    address = start_fixture(procs, tmp_path / "bridge", "--web-config",
                            str(web_config(tmp_path, certs)))
    common = (f"    scheme: https\n    tls_config: {{ca_file: {certs}/ca.crt}}\n"
              f"    static_configs: [{{targets: ['{address}']}}]\n")
    prom = Prometheus(procs, tmp_path / "prom",
                      "  - job_name: good\n"
                      "    basic_auth: {username: alice, password: s3cret}\n" + common +
                      "  - job_name: bad\n"
                      "    basic_auth: {username: alice, password: wrong}\n" + common)
    targets = prom.wait_scraped(["good", "bad"])
    assert targets["good"]["health"] == "up", targets["good"]
    assert prom.value('cpci_disk_free_bytes{job="good",mount="/"}') == 1000
    assert targets["bad"]["health"] == "down"
    assert "401" in targets["bad"]["lastError"]
    assert prom.value('up{job="bad"}') == 0
