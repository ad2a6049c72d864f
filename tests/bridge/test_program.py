"""cpci-bridge as an operator runs it: --check, --once in each format, the exit statuses, the
examples as shipped, and no provider outliving the bridge, even one that is SIGKILLed.

Paths come from the environment (set by ctest): CPCI_BRIDGE, CPCI_EXEC, CPCI_SOURCE_DIR,
CPCI_LIBRARY.
"""

import json
import re
import os
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path
from typing import Dict, List

import pytest

BRIDGE = os.environ["CPCI_BRIDGE"]
EXEC = os.environ["CPCI_EXEC"]
SOURCE = Path(os.environ["CPCI_SOURCE_DIR"])
FAULT = SOURCE / "tests" / "bridge" / "fault_provider.py"


def env() -> Dict[str, str]:
    e = dict(os.environ)
    e["PATH"] = os.pathsep.join([str(Path(BRIDGE).parent), str(Path(EXEC).parent), e["PATH"]])
    e["PYTHONPATH"] = str(SOURCE / "python")
    e.pop("CP_PORT", None)
    return e


def run(args: List[str], cwd: Path, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([BRIDGE] + args, cwd=cwd, env=env(), capture_output=True, text=True,
                          timeout=timeout)


def fault_config(tmp: Path, rows: str = "a 1\nb 2\n", extra: str = "") -> Path:
    (tmp / "rows").write_text(rows)
    conf = tmp / "bridge.toml"
    conf.write_text(f"""
[[provider]]
name = "good"
command = ["{sys.executable}", "{FAULT}", "good", "{tmp / 'rows'}"]
register_timeout = 10

[[collect]]
provider = "good"
group = "T"
columns = ["key", {{ name = "value", type = "integer" }}]
{extra}
""")
    return conf


def test_check_accepts_a_good_file_and_lists_it(tmp_path: Path) -> None:
    done = run(["--check", "--config", str(fault_config(tmp_path))], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "provider good:" in done.stdout
    assert "collect T: provider good, group T" in done.stdout


def test_a_wrong_file_stops_the_program_with_status_3_and_positions(tmp_path: Path) -> None:
    conf = fault_config(tmp_path)
    (tmp_path / "bridge.d").mkdir()
    (tmp_path / "bridge.d" / "10-bad.toml").write_text("[[collect]]\nprovider = \"nobody\"\ngroup = \"G\"\ntimeout = -1\n")
    for mode in (["--check"], ["--once"], []):
        done = run(mode + ["--config", str(conf)], tmp_path)
        assert done.returncode == 3, (mode, done.stderr)
        assert f"{tmp_path}/bridge.d/10-bad.toml:4:11: \"timeout\" must be" in done.stderr
        assert "names provider \"nobody\", which is not defined" in done.stderr
        assert "the configuration has 2 error(s)" in done.stderr
        assert done.stdout == ""


@pytest.mark.parametrize("args", [["--bogus"], ["--format", "json"], ["--once", "--format", "xml"],
                                  ["--check", "--once"], ["--web.listen-address", "nope"]])
def test_a_bad_command_line_is_status_2_or_4(tmp_path: Path, args: List[str]) -> None:
    done = run(args + ["--config", str(fault_config(tmp_path))], tmp_path)
    assert done.returncode == (4 if "nope" in args else 2), done.stderr


def test_version_and_help(tmp_path: Path) -> None:
    done = run(["--version"], tmp_path)
    assert done.returncode == 0 and done.stdout.startswith("cpci-bridge ")
    done = run(["--help"], tmp_path)
    assert done.returncode == 0 and "--once" in done.stdout and "127.0.0.1:8493" in done.stdout


def test_once_prints_every_format_and_says_whether_all_succeeded(tmp_path: Path) -> None:
    conf = fault_config(tmp_path)
    text = run(["--once", "--config", str(conf)], tmp_path)
    assert text.returncode == 0, text.stderr
    assert 'cpci_t_value{provider="good",key="a"} 1\n' in text.stdout
    assert 'cpci_bridge_collection_success{collection="T",provider="good",group="T"} 1' in text.stdout
    lint = subprocess.run(["promtool", "check", "metrics"], input=text.stdout, text=True,
                          capture_output=True)
    assert lint.returncode == 0, lint.stdout + lint.stderr
    om = run(["--once", "--format", "openmetrics", "--config", str(conf)], tmp_path)
    assert om.returncode == 0 and om.stdout.endswith("# EOF\n")
    js = run(["--once", "--format", "json", "--config", str(conf)], tmp_path)
    assert js.returncode == 0, js.stderr
    doc = json.loads(js.stdout)
    assert doc["providers"][0]["state"] == "registered"
    rows = doc["tables"][0]["collections"][0]["rows"]
    assert rows == [{"key": "a", "value": 1}, {"key": "b", "value": 2}]

    # A collection that fails (here: a provider that never starts) makes the status 1, while
    # the others are still printed.
    broken = fault_config(tmp_path, extra="""
[[provider]]
name = "missing"
command = ["/nonexistent/provider"]
backoff = 0.05
register_timeout = 1

[[collect]]
provider = "missing"
group = "T"
name = "missing_t"
""")
    done = run(["--once", "--config", str(broken)], tmp_path)
    assert done.returncode == 1
    assert 'cpci_t_value{provider="good",key="a"} 1' in done.stdout
    assert 'cpci_bridge_collection_success{collection="missing_t",provider="missing",group="T"} 0' in done.stdout
    assert 'cpci_bridge_provider_up{provider="missing"} 0' in done.stdout
    assert "collect missing_t (provider missing, group T) failed" in done.stderr


def test_a_value_that_is_not_utf8_is_replaced_not_a_protocol_fault(tmp_path: Path) -> None:
    # Providers pass on what their commands print; the bridge replaces what a scrape cannot
    # carry instead of restarting the provider for it.
    conf = fault_config(tmp_path)
    conf.write_text(conf.read_text().replace('"good", "', '"rawbytes", "'))
    text = run(["--once", "--config", str(conf)], tmp_path)
    assert text.returncode == 0, text.stderr
    assert 'cpci_t_value{provider="good",key="caf\ufffd\x01"} 1\n' in text.stdout, text.stdout
    assert 'cpci_bridge_provider_restarts_total{provider="good"} 0' in text.stdout


def process_alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def test_no_provider_outlives_a_bridge_that_is_killed(tmp_path: Path) -> None:
    conf = tmp_path / "bridge.toml"
    conf.write_text(f"""
[[provider]]
name = "hang"
command = ["{sys.executable}", "{FAULT}", "hang"]
register_timeout = 600

[[collect]]
provider = "hang"
group = "T"
""")
    # The provider never connects, so no closed socket tells it the bridge is gone: only the
    # kernel's death signal ends it.
    bridge = subprocess.Popen([BRIDGE, "--once", "--config", str(conf)], cwd=tmp_path, env=env(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    provider = 0
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and provider == 0:
        for line in subprocess.run(["pgrep", "-P", str(bridge.pid)], capture_output=True,
                                   text=True).stdout.split():
            provider = int(line)
        time.sleep(0.05)
    assert provider, "the provider was not started"
    bridge.send_signal(signal.SIGKILL)
    bridge.wait()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process_alive(provider):
        time.sleep(0.05)
    assert not process_alive(provider)


def test_the_examples_are_accepted_and_run_from_their_folder() -> None:
    folder = SOURCE / "examples" / "bridge"
    for conf in sorted(folder.glob("*.toml")):
        if conf.name == "disk.toml":  # cpci-exec's file
            continue
        done = run(["--check", "--config", conf.name], folder)
        assert done.returncode == 0, (conf.name, done.stderr)
    done = run(["--once", "--config", "bridge.toml"], folder)
    assert done.returncode == 0, done.stderr
    assert 'cpci_disk_use_size_bytes{provider="disk",filesystem=' in done.stdout
    # A sanitized libcpci.so cannot be loaded into an interpreter built without the
    # sanitizer's runtime: the Python example runs in the plain build only.
    if os.environ.get("CPCI_SANITIZED", "0") == "1":
        return
    e = env()
    e["CPCI_LIBRARY"] = os.environ["CPCI_LIBRARY"]
    done = subprocess.run([BRIDGE, "--once", "--config", "python.toml"], cwd=folder, env=e,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "cpci_load_load1{provider=\"load\"}" in done.stdout


def test_faulty_providers_cost_bounded_memory_and_the_others_are_served(tmp_path: Path) -> None:
    (tmp_path / "rows").write_text("a 1\n")
    faults = ["crash", "hang", "garbage", "silent", "gigabyte", "flood"]
    conf = f"""
[[provider]]
name = "good"
command = ["{sys.executable}", "{FAULT}", "good", "{tmp_path / 'rows'}"]

[[collect]]
provider = "good"
group = "T"
columns = ["key", {{ name = "value", type = "integer" }}]
min_interval = 0
"""
    for f in faults:
        conf += f"""
[[provider]]
name = "{f}"
command = ["{sys.executable}", "{FAULT}", "{f}"]
register_timeout = 1
backoff = 0.1
backoff_max = 0.5
max_message = 1048576

[[collect]]
provider = "{f}"
group = "T"
name = "{f}_t"
timeout = 1
min_interval = 0
"""
    (tmp_path / "bridge.toml").write_text(conf)
    log = open(tmp_path / "bridge.log", "w")
    bridge = subprocess.Popen([BRIDGE, "--config", str(tmp_path / "bridge.toml"),
                               "--web.listen-address", "127.0.0.1:0"], cwd=tmp_path, env=env(),
                              stdout=log, stderr=log)
    try:
        address = ""
        deadline = time.monotonic() + 30
        while not address and time.monotonic() < deadline:
            found = re.search(r"listening on (127\.0\.0\.1:\d+)", (tmp_path / "bridge.log").read_text())
            address = found.group(1) if found else ""
            time.sleep(0.05)
        assert address, (tmp_path / "bridge.log").read_text()
        import urllib.request

        restarted = set()
        for _ in range(12):
            with urllib.request.urlopen(f"http://{address}/metrics", timeout=10) as r:
                body = r.read().decode()
            assert 'cpci_t_value{provider="good",key="a"} 1\n' in body
            for f in faults:
                m = re.search(r'cpci_bridge_provider_restarts_total\{provider="%s"\} (\d+)' % f, body)
                if m and int(m.group(1)) > 0:
                    restarted.add(f)
            time.sleep(0.1)
        # Every provider that fails by itself, or when asked (a gigabyte), was restarted; the
        # silent and the flooding ones stay up, their collections fail on their timeout.
        assert restarted >= {"crash", "hang", "garbage", "gigabyte"}, restarted
        assert 'cpci_bridge_collection_success{collection="silent_t",provider="silent",group="T"} 0' in body
        with open(f"/proc/{bridge.pid}/status") as status:
            peak = int(re.search(r"VmHWM:\s+(\d+)", status.read()).group(1))
        # A sanitizer's allocator makes the resident size say nothing.
        if os.environ.get("CPCI_SANITIZED", "0") != "1":
            assert peak < 64 * 1024, f"peak resident size {peak} KiB"
    finally:
        bridge.send_signal(signal.SIGTERM)
        assert bridge.wait(30) == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can run a provider as another user")
def test_a_provider_runs_as_its_user_in_its_folder_when_the_bridge_is_root(tmp_path: Path) -> None:
    (tmp_path / "bridge.toml").write_text(f"""
[[provider]]
name = "who"
command = ["sh", "-c", "echo who: $(id -un) $(pwd) $GREETING; exec sleep 60"]
env = {{ GREETING = "hello" }}
cwd = "/"
user = "nobody"
register_timeout = 2
grace = 0.5

[[collect]]
provider = "who"
group = "T"
""")
    done = run(["--once", "--config", str(tmp_path / "bridge.toml")], tmp_path)
    assert done.returncode == 1  # it never registers
    # The provider's standard output goes to the bridge's standard error.
    assert "who: nobody / hello\n" in done.stderr, done.stderr


class Serving:
    """cpci-bridge serving on an ephemeral port; stopped by stop()."""

    def __init__(self, args: List[str], cwd: Path) -> None:
        self.log = cwd / "bridge.log"
        self.proc = subprocess.Popen(
            [BRIDGE, "--web.listen-address", "127.0.0.1:0"] + args, cwd=cwd, env=env(),
            stdout=subprocess.DEVNULL, stderr=self.log.open("w"))
        self.port = 0
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not self.port:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.log.read_text())
            if m:
                self.port = int(m.group(1))
            elif self.proc.poll() is not None:
                break
            time.sleep(0.05)
        assert self.port, self.log.read_text()

    def get(self, path: str) -> "urllib.response.addinfourl":
        return urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=10)

    def stop(self) -> None:
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


def test_the_web_configuration_file_is_read_again_when_it_changes(tmp_path: Path) -> None:
    web = tmp_path / "web.yml"
    web.write_text("http_server_config:\n  headers:\n    X-Frame-Options: deny\n")
    bridge = Serving(["--config", str(fault_config(tmp_path)), "--web.config.file", str(web)],
                     tmp_path)
    try:
        assert bridge.get("/metrics").headers["X-Frame-Options"] == "deny"
        web.write_text("http_server_config:\n  headers:\n    X-Frame-Options: sameorigin\n")
        deadline = time.monotonic() + 20
        seen = ""
        while time.monotonic() < deadline and seen != "sameorigin":
            seen = bridge.get("/metrics").headers["X-Frame-Options"]
            time.sleep(0.1)
        assert seen == "sameorigin"
        metrics = bridge.get("/metrics").read().decode()
        assert re.search(r"^cpci_bridge_web_config_reloads_total 1$", metrics, re.M), metrics
        assert "\ncpci_bridge_web_config_reload_failures_total 0\n" in metrics
        assert "\ncpci_bridge_event_stream_clients 0\n" in metrics
        assert "\ncpci_bridge_event_stream_clients_dropped_total 0\n" in metrics
    finally:
        bridge.stop()


def test_events_are_counted_and_the_last_ones_listed_never_series(tmp_path: Path) -> None:
    conf = fault_config(tmp_path)
    text = conf.read_text().replace('"good", "{}"'.format(tmp_path / "rows"),
                                    '"events", "{}"'.format(tmp_path / "rows"))
    conf.write_text("[bridge]\nevents_kept = 1\n" + text)
    bridge = Serving(["--config", str(conf)], tmp_path)
    try:
        deadline = time.monotonic() + 20
        metrics = ""
        while time.monotonic() < deadline and "cpci_bridge_events_total{" not in metrics:
            metrics = bridge.get("/metrics").read().decode()
            time.sleep(0.1)
        assert re.search(r'^cpci_bridge_events_total\{provider="good",group="T",kind="src"\} 2$',
                         metrics, re.M), metrics
        assert re.search(r'^cpci_bridge_last_event_timestamp_seconds\{provider="good",'
                         r'group="T",kind="src"\} \d', metrics, re.M), metrics
        assert "e1" not in metrics and "e2" not in metrics
        providers = json.loads(bridge.get("/api/v1/providers").read())["providers"]
        events = providers[0]["events"]
        assert len(events) == 1, events
        assert events[0]["provider"] == "good" and events[0]["group"] == "T"
        assert "e2" in json.dumps(events[0]) and "e1" not in json.dumps(events[0])
    finally:
        bridge.stop()


@pytest.mark.parametrize("given", ["option", "configuration"])
def test_the_textfile_is_written_at_each_interval(tmp_path: Path, given: str) -> None:
    out = tmp_path / "textfile"
    out.mkdir()
    conf = fault_config(tmp_path)
    args = ["--config", str(conf)]
    if given == "option":
        conf.write_text("[bridge]\ntextfile_interval = 0.2\n" + conf.read_text())
        args += ["--textfile", str(out)]
    else:
        conf.write_text(f'[bridge]\ntextfile = "{out}"\ntextfile_interval = 0.2\n'
                        + conf.read_text())
    bridge = Serving(args, tmp_path)
    prom = out / "cpci_bridge.prom"
    try:
        def text() -> str:
            return prom.read_text() if prom.exists() else ""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and 'cpci_t_value{' not in text():
            time.sleep(0.1)
        assert re.search(r'^cpci_t_value\{.*key="a".*\} 1$', text(), re.M), text()
        assert "cpci_bridge_collection_success{" in text()
        # Written again: a changed row shows without a scrape.
        (tmp_path / "rows").write_text("a 5\n")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not re.search(r'key="a".*\} 5$', text(), re.M):
            time.sleep(0.1)
        assert re.search(r'^cpci_t_value\{.*key="a".*\} 5$', text(), re.M), text()
        assert [p.name for p in out.iterdir()] == ["cpci_bridge.prom"]
    finally:
        bridge.stop()
