"""Shared fixtures of the binding's tests: the programs of this build, and the scripted C++
agent (tests/support/TestAgent behind a pipe) for exact lines on the wire."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
from typing import Iterator

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def build_path(variable: str) -> str:
    """A program of this build, passed by ctest in `variable`; missing fails the test."""
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.fail(f"{variable} does not name a built file ({path!r}); run through ctest")
    return path


class LineAgent:
    """The C++ TestAgent: send() messages, line() takes the provider's next line."""

    def __init__(self) -> None:
        self.process = subprocess.Popen(
            [build_path("CPCI_LINE_AGENT")],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            encoding="utf-8",
            errors="surrogateescape",  # lines may carry bytes that are no UTF-8, kept as they are
        )
        first = self._reply()
        assert first.startswith("PORT "), first
        self.port = int(first.split()[1])

    def _reply(self) -> str:
        assert self.process.stdout is not None
        reply = self.process.stdout.readline()
        if not reply:
            pytest.fail("the line agent ended")
        return reply.rstrip("\n")

    def _command(self, text: str) -> str:
        assert self.process.stdin is not None
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self._reply()

    def send(self, message: str) -> None:
        assert self._command("send " + message) == "OK"

    def line(self) -> str:
        reply = self._command("line")
        assert reply.startswith("LINE "), reply
        return reply[5:]

    def close_connection(self) -> None:
        assert self._command("close") == "OK"

    def wait_peer_close(self) -> None:
        assert self._command("peerclose") == "CLOSED"

    def stop(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        self.process.wait(30)


@pytest.fixture
def line_agent() -> Iterator[LineAgent]:
    agent = LineAgent()
    yield agent
    agent.stop()


@pytest.fixture
def refusing_port() -> Iterator[int]:
    """A port of 127.0.0.1 where every connect is refused while the test runs: a socket bound
    to it that never listens. Without SO_REUSEADDR nothing else can bind the port meanwhile,
    which a port closed again, or a fixed one, cannot promise."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
        held.bind(("127.0.0.1", 0))
        yield held.getsockname()[1]


def python_command(script: str, *args: str) -> list:
    """The command line that runs one of this folder's helper scripts on the tests' Python."""
    return [os.environ.get("CPCI_PYTHON3", sys.executable), os.path.join(HERE, script), *args]
