"""Tests of disk_provider.py without the agent: cpci.testing.Agent plays it."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cpci  # noqa: E402
from cpci.testing import Agent, Event  # noqa: E402
from disk_provider import make_provider  # noqa: E402

MOUNTS = [("/", 1000, 400), ("/home", 2000, 1900)]


@pytest.fixture
def agent():
    with Agent() as agent:
        agent.start(make_provider(lambda: MOUNTS, every=3600))
        yield agent


def test_every_mount(agent):
    assert agent.collect("Disks") == [["/", "1000", "400"], ["/home", "2000", "1900"]]


def test_one_mount_by_filter(agent):
    assert agent.collect("Disks", MOUNT="/home") == [["/home", "2000", "1900"]]
    with pytest.raises(cpci.ErrorResponse) as caught:
        agent.collect("Disks", MOUNT="/mnt")
    assert caught.value.code == 1


def test_refresh_task_and_full_disk_events(agent):
    assert agent.task("refresh") == (0, ["2 file systems"])
    # One event from the refresh at start and one from the task, both for /home (95 % full).
    assert agent.events(2)[:2] == [Event("Disks", ["/home", "2000", "1900"])] * 2


def test_the_real_mounts_have_the_root():
    assert "/" in [mount for mount, _, _ in __import__("disk_provider").mounted()]
