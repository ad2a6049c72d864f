"""cpci.testing.Agent against the C example provider (examples/minimal_provider.c): the pure
Python agent and the C library must agree on every message they exchange."""

from __future__ import annotations

import os
import subprocess

import pytest

from cpci.testing import Agent, ErrorResponse, Event, escape
from conftest import build_path


@pytest.fixture
def c_provider():
    with Agent() as agent:
        process = subprocess.Popen([build_path("CPCI_MINIMAL_PROVIDER")],
                                   env={**os.environ, **agent.env},
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            yield agent, process
        finally:
            if process.poll() is None:
                process.kill()
            process.communicate(timeout=60)


def test_registration_rows_errors_tasks_and_events(c_provider):
    agent, process = c_provider
    registration = agent.wait_for_registration()
    assert registration.groups == {"Parts": 1}
    assert not registration.threaded and registration.protocol == "6"

    assert agent.collect("Parts") == [["bolt-m6", "north", "1200"], ["nut-m6", "north", "950"],
                                      ["washer-6", "south", "3000"]]
    assert agent.collect("Parts", SITE="south") == [["washer-6", "south", "3000"]]
    with pytest.raises(ErrorResponse) as caught:
        agent.collect("Parts", SITE='m<a>"r&s\'\n')  # escaped on the way, no such site
    assert caught.value.code == 1
    assert agent.task("ping") == (0, ["pong"])
    assert agent.task("event") == (0, [])
    assert agent.events(1) == [Event("Parts", ["bolt-m6", "north", "0"])]
    # The command comes back in the output: the escaping holds both ways.
    assert agent.task("odd <&>\"' \n\tcmd", user="ops") == (1, ["unknown task",
                                                                  "odd <&>\"' \n\tcmd"])
    assert agent.unreadable == []

    agent.shutdown()
    assert process.wait(60) == 0


def test_a_lost_agent_ends_the_c_provider(c_provider):
    agent, process = c_provider
    agent.wait_for_registration()
    agent.disconnect()
    assert process.wait(60) == 0


def test_escape():
    assert escape("a&b<c>d\"e'f\ng\th\ri") == "a&amp;b&lt;c&gt;d&quot;e&apos;f&#10;g&#9;h&#13;i"
