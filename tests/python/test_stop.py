"""Stopping a provider process: signals, the agent's shutdown, handlers that finish within the
grace and handlers that do not."""

from __future__ import annotations

import os
import signal
import subprocess
import threading

import pytest

import cpci
from cpci.testing import Agent
from conftest import python_command


def start(agent, grace, flag):
    process = subprocess.Popen(
        python_command("stop_provider.py", str(grace), str(flag)),
        env={**os.environ, **agent.env}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    registration = agent.wait_for_registration()
    assert set(registration.groups) == {"Slow", "Fast"}
    return process


def finish(process):
    out, err = process.communicate(timeout=60)
    return process.returncode, out, err


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)],
                         ids=["SIGTERM", "SIGINT"])
def test_a_signal_stops_the_provider_cleanly(tmp_path, signum, status):
    with Agent() as agent:
        process = start(agent, 30, tmp_path / "flag")
        assert agent.collect("Fast") == [["fast"]]
        process.send_signal(signum)
        code, out, err = finish(process)
        agent.wait_for_close()
    assert code == status, err
    assert "threads: []" in out
    assert "Traceback" not in err


def test_a_running_handler_finishes_within_the_grace(tmp_path):
    flag = tmp_path / "flag"
    with Agent() as agent:
        process = start(agent, 60, flag)
        rows = []
        client = threading.Thread(target=lambda: rows.append(agent.collect("Slow")))
        client.start()
        agent.events(1)  # the handler is running
        process.send_signal(signal.SIGTERM)
        flag.touch()  # now it may finish: the stop waits for it
        client.join(60)
        code, out, err = finish(process)
    assert rows == [[["slow"]]]
    assert code == 143, err
    assert "threads: []" in out


def test_a_handler_that_does_not_finish_is_abandoned_after_the_grace(tmp_path):
    with Agent() as agent:
        process = start(agent, 0.2, tmp_path / "never")
        outcome = []

        def ask():
            try:
                outcome.append(agent.collect("Slow"))
            except ConnectionError as lost:
                outcome.append(lost)

        client = threading.Thread(target=ask, daemon=True)
        client.start()
        agent.events(1)
        process.send_signal(signal.SIGTERM)
        code, out, err = finish(process)
        client.join(60)
    assert code == 143, err
    assert len(outcome) == 1 and isinstance(outcome[0], ConnectionError)  # never answered
    assert "abandoned after 0.2 s: cpci-worker-" in err
    assert "threads: ['cpci-worker-" in out  # the abandoned one: a daemon, it ends with us


@pytest.mark.parametrize(
    "end, status", [(Agent.shutdown, 0), (Agent.disconnect, 4)], ids=["shutdown", "lost agent"]
)
def test_the_agents_shutdown_ends_with_0_and_a_lost_agent_with_4(tmp_path, end, status):
    with Agent() as agent:
        process = start(agent, 30, tmp_path / "flag")
        end(agent)
        code, out, err = finish(process)
    assert code == status, err
    assert "threads: []" in out


def test_no_agent_port_gives_its_status():
    env = {k: v for k, v in os.environ.items() if k != "CP_PORT"}
    result = subprocess.run(python_command("stop_provider.py", "1", "unused"), env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == cpci.EXIT_NO_AGENT
    assert "no agent port" in result.stderr
