"""The serving side's second half as a process over the fake backend, against real peers: the
textfile read back by Debian's node_exporter, a renewed certificate taken up without a restart,
and the event stream and /probe through curl.

Every process is started here on 127.0.0.1 with ephemeral ports and a private folder, and
stopped by its pid.
"""
from __future__ import annotations

import os
import shutil
import ssl
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from test_web_e2e import (CURL, MAKE_CERTS, Proc, free_port, make_hash,  # noqa: F401
                          procs, start_fixture, wait_for)

NODE_EXPORTER = os.environ.get("BRIDGE_NODE_EXPORTER", "/usr/bin/prometheus-node-exporter")


def fetch(url: str, timeout: float = 10) -> tuple[int, str]:
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def test_textfile_read_by_node_exporter(procs: list[Proc], tmp_path: Path) -> None:
    textfiles = tmp_path / "textfile"
    textfiles.mkdir()
    start_fixture(procs, tmp_path / "fixture", "--textfile", str(textfiles))
    assert sorted(p.name for p in textfiles.iterdir()) == ["cpci_bridge.prom"]
    body = ""
    for attempt in range(3):  # the free port may be taken between the check and the bind
        port = free_port()
        proc = Proc([NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                     f"--collector.textfile.directory={textfiles}",
                     f"--web.listen-address=127.0.0.1:{port}"],
                    tmp_path / f"node_exporter{attempt}.log")
        procs.append(proc)
        end = time.monotonic() + 15
        while time.monotonic() < end and proc.handle.poll() is None:
            try:
                status, body = fetch(f"http://127.0.0.1:{port}/metrics", 2)
                if status == 200:
                    break
            except OSError:
                time.sleep(0.1)
        if body:
            break
    assert body, "node_exporter never answered"
    lines = body.splitlines()
    assert "node_textfile_scrape_error 0" in lines, body
    assert any(ln.startswith("node_textfile_mtime_seconds{file=") and "cpci_bridge.prom" in ln
               for ln in lines)
    # node_exporter writes the labels in their sorted order.
    assert 'cpci_disk_free_bytes{mount="/",provider="alpha"} 1000' in lines
    assert 'cpci_disk_free_bytes{mount="/home",provider="alpha"} 2000' in lines
    assert 'cpci_disk_reads_total{mount="/",provider="alpha"} 5' in lines
    assert 'cpci_os_info{arch="x86_64",kernel="6.1",provider="alpha"} 1' in lines
    assert "# TYPE cpci_disk_reads_total counter" in lines


def served_certificate(address: str) -> bytes:
    host, port = address.rsplit(":", 1)
    return ssl.PEM_cert_to_DER_cert(ssl.get_server_certificate((host, int(port)), timeout=5))


def file_certificate(path: Path) -> bytes:
    return ssl.PEM_cert_to_DER_cert(path.read_text())


def replace(src: Path, dst: Path) -> None:
    tmp = dst.with_name(dst.name + ".new")
    shutil.copyfile(src, tmp)
    os.replace(tmp, dst)


def test_renewed_certificate_without_restart(procs: list[Proc], tmp_path: Path) -> None:
    old, new = tmp_path / "old", tmp_path / "new"
    subprocess.run(["bash", MAKE_CERTS, str(old)], check=True)
    subprocess.run(["bash", MAKE_CERTS, str(new)], check=True)
    live = tmp_path / "live"
    live.mkdir()
    for name in ("server.crt", "server.key"):
        shutil.copyfile(old / name, live / name)
    config = tmp_path / "web.yml"
    config.write_text(f"tls_server_config:\n  cert_file: {live}/server.crt\n"
                      f"  key_file: {live}/server.key\n")
    address = start_fixture(procs, tmp_path / "fixture", "--web-config", str(config),
                            "--watch-web-config")
    assert served_certificate(address) == file_certificate(old / "server.crt")

    # Renewed in place, as an ACME client does: the key first, then the certificate.
    replace(new / "server.key", live / "server.key")
    replace(new / "server.crt", live / "server.crt")
    wait_for(lambda: served_certificate(address) == file_certificate(new / "server.crt"),
             "the renewed certificate to be served", 15)
    ctx = ssl.create_default_context(cafile=str(new / "ca.crt"))
    with urllib.request.urlopen(f"https://{address}/-/healthy", context=ctx, timeout=5) as r:
        assert r.status == 200

    # A broken file keeps the last good configuration, and says so.
    config.write_text("tls_server_config:\n  cert_file: [\n")
    log = tmp_path / "fixture" / "fixture.log"
    wait_for(lambda: "not reloaded" in log.read_text(), "the failed reload in the log", 15)
    assert served_certificate(address) == file_certificate(new / "server.crt")

    # Users added to the file apply to the next request.
    config.write_text(f"tls_server_config:\n  cert_file: {live}/server.crt\n"
                      f"  key_file: {live}/server.key\n"
                      f"basic_auth_users:\n  alice: {make_hash('s3cret')}\n")

    def refused() -> bool:
        try:
            urllib.request.urlopen(f"https://{address}/metrics", context=ctx, timeout=5)
        except urllib.error.HTTPError as e:
            return e.code == 401
        return False
    wait_for(refused, "basic auth from the rewritten file", 15)


def test_event_stream_and_probe_through_curl(procs: list[Proc], tmp_path: Path) -> None:
    address = start_fixture(procs, tmp_path)
    r = subprocess.run([CURL, "-s", "-D", "-", "-o", "/dev/null",
                        f"http://{address}/probe?provider=alpha&group=disk"],
                       capture_output=True, text=True, timeout=20)
    assert r.stdout.startswith("HTTP/1.1 200")
    assert fetch(f"http://{address}/probe?provider=nobody")[0] == 404
    # A stream with nothing to say stays open; curl gives up at its own limit, having got
    # a 200 with the stream's content type and no line of data.
    r = subprocess.run([CURL, "-s", "-N", "-D", "-", "--max-time", "2",
                        f"http://{address}/api/v1/events?provider=beta"],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 28  # timed out, the stream still open
    head, _, body = r.stdout.partition("\r\n\r\n")
    assert head.startswith("HTTP/1.1 200")
    assert "Content-Type: application/x-ndjson" in head
    assert "Transfer-Encoding: chunked" in head
    assert body == ""
