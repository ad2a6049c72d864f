"""What the two test agents accept from a provider, and how the Python one fails: both read
by one rule, checked here on one table of messages sent as raw bytes; the Python agent
reports what it cannot read, and a provider that died, at once and by name."""

from __future__ import annotations

import os
import subprocess
import sys
import time

import pytest

import cpci
from cpci.testing import Agent, ProtocolError, _Framer
from conftest import build_path, python_command

REGISTRATION = (b'<cpciRegister ver="6"><attrGroupList><attrGroup name="Raw" ver="1"/>'
                b"</attrGroupList></cpciRegister>")


def answer(value: bytes) -> bytes:
    return (b'<dataResponse id="{id}"><attrGroup name="Raw"><in><al><a v="' + value
            + b'"/></al></in></attrGroup></dataResponse>')


# (message, the value read, or None when the message is refused; the reason's words)
CASES = {
    "plain": (answer(b"x"), "x", None),
    "utf8": (answer("é€😀".encode()), "é€😀", None),
    "tab-lf-cr-references": (answer(b"a&#9;b&#10;c&#13;d&#x41;&amp;"), "a\tb\nc\rdA&", None),
    "c1-control": (answer("\u0085".encode()), "\u0085", None),
    "raw-soh": (answer("é\x01b".encode()), None, "control character U+0001 at byte 59"),
    "raw-esc": (answer(b"\x1b[0m"), None, "control character U+001B"),
    "raw-del": (answer(b"a\x7f"), None, "control character U+007F"),
    # An XML reader reads a raw tab in an attribute as a blank (the library sends "&#9;").
    "raw-tab": (answer(b"a\tb"), "a b", None),
    "not-utf8": (answer(b"\xff\xfe"), None, "not UTF-8"),
    "surrogate": (answer(b"\xed\xa0\x80"), None, "not UTF-8"),
    "overlong": (answer(b"\xc0\xaf"), None, "not UTF-8"),
    "cut-short": (answer(b"\xe2\x82"), None, "not UTF-8"),
    "fffe": (answer("\ufffe".encode()), None, "control character U+FFFE"),
    "reference-to-soh": (answer(b"&#1;"), None, "reference &#1; to a control"),
    "reference-to-nul": (answer(b"&#x0;"), None, "reference &#x0; to a control"),
    "reference-non-ascii": (answer(b"&#233;"), None, "reference &#233; to a control or non-ASCII"),
    "rc-not-a-number": (b'<dataResponse id="{id}"><attrGroup name="Raw"><error rc="x"/>'
                        b"</attrGroup></dataResponse>", None, '<error> rc="x" is not a number'),
    "rc-empty": (b'<dataResponse id="{id}"><attrGroup name="Raw"><error rc=""/>'
                 b"</attrGroup></dataResponse>", None, '<error> rc="" is not a number'),
    "value-missing": (b'<dataResponse id="{id}"><attrGroup name="Raw"><in><al><a/></al></in>'
                      b"</attrGroup></dataResponse>", None, "<a> has no v attribute"),
    "value-outside-a-row": (b'<dataResponse id="{id}"><attrGroup name="Raw"><a v="x"/>'
                            b"</attrGroup></dataResponse>", None, "<a> outside a row"),
    "al-outside-in": (b'<dataResponse id="{id}"><attrGroup name="Raw"><al/></attrGroup>'
                      b"</dataResponse>", None, "<al> outside <in>"),
    "two-groups": (b'<dataResponse id="{id}"><attrGroup name="Raw"/><attrGroup name="Raw"/>'
                   b"</dataResponse>", None, "more than one <attrGroup>"),
    "rows-and-error": (b'<dataResponse id="{id}"><attrGroup name="Raw"><in><al><a v="x"/></al>'
                       b'</in><error rc="1"/></attrGroup></dataResponse>', None,
                       "rows and an error in one message"),
    "unknown-message": (b'<dataAnswer id="{id}"/>', None, "unknown message <dataAnswer>"),
    "unexpected-element": (b'<dataResponse id="{id}"><attrGroup name="Raw"><row/></attrGroup>'
                           b"</dataResponse>", None, "unexpected <row> in <dataResponse>"),
    "entity-bomb": (b'<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">'
                    b'<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;">]><dataResponse id="{id}"><attrGroup '
                    b'name="Raw"><in><al><a v="&c;&c;&c;&c;&c;&c;&c;&c;"/></al></in></attrGroup>'
                    b"</dataResponse>", None, "a document type"),
}


def raw_command(message: bytes, registration: bytes = REGISTRATION) -> list:
    return python_command("raw_provider.py", registration.hex(), message.hex())


@pytest.mark.parametrize("message, value, reason", CASES.values(), ids=CASES.keys())
def test_the_python_agent(message, value, reason):
    with Agent(timeout=30) as agent:
        process = subprocess.Popen(raw_command(message), env={**os.environ, **agent.env})
        try:
            assert agent.wait_for_registration().groups == {"Raw": 1}
            if value is not None:
                assert agent.collect("Raw") == [[value]]
                assert agent.unreadable == []
            else:
                began = time.monotonic()
                with pytest.raises(ProtocolError) as refused:
                    agent.collect("Raw")
                assert time.monotonic() - began < 20  # at once, not after the timeout
                assert reason in refused.value.reason
                assert refused.value.message.startswith(message.replace(b"{id}", b"1")[:20])
                assert "protocol error" in str(refused.value)
                # The reader lives on: the next answer comes as usual.
                assert agent.unreadable == [message.replace(b"{id}", b"1")]
        finally:
            agent.close()
            process.wait(60)


@pytest.mark.parametrize("message, value, reason", CASES.values(), ids=CASES.keys())
def test_cpci_agent(message, value, reason):
    result = subprocess.run(
        [build_path("CPCI_AGENT"), "-t", "30", "-n", "Raw=value", "-e", "collect Raw", "--",
         *raw_command(message)], capture_output=True, timeout=120)
    out = result.stdout.decode("utf-8", "replace")
    if value is not None:
        assert result.returncode == 0, out
        assert "data response id=1 group=Raw: 1 row" in out
    else:
        assert result.returncode == 1, out
        assert f"malformed message from the provider: {reason}" in out


def test_a_malformed_registration_is_a_protocol_error():
    registration = REGISTRATION.replace(b'ver="1"', b'ver="one"')
    with Agent(timeout=30) as agent:
        process = subprocess.Popen(raw_command(answer(b"x"), registration),
                                   env={**os.environ, **agent.env})
        with pytest.raises(ProtocolError) as refused:
            agent.wait_for_registration()
        assert '<attrGroup> ver="one" is not a number' in str(refused.value)
        agent.close()
        process.wait(60)


@pytest.mark.parametrize("size, count", [(1000, 2000), (2_000_000, 2)], ids=["many", "large"])
def test_receiving_is_linear(size, count):
    message = answer(b"v" * size).replace(b"{id}", b"7")
    stream = message.replace(b"><", b">\0<") + b"\n"  # NULs are dropped anywhere
    big = stream * count  # in chunks that end anywhere
    framer = _Framer()
    taken = []
    for at in range(0, len(big), 4093):
        taken += framer.feed(big[at:at + 4093])
    assert taken == [message] * count
    assert framer.searched <= 2 * len(big)


def test_a_provider_that_fails_to_start_fails_start_at_once():
    # A library that cannot be loaded: the provider's own LibraryError, at once.
    script = """
import sys, time
import cpci
from cpci.testing import Agent
provider = cpci.Provider()
provider.table("Disks")(lambda request: [])
began = time.monotonic()
with Agent(timeout=60) as agent:
    try:
        agent.start(provider)
    except cpci.LibraryError as error:
        print("start:", error)
    try:
        agent.collect("Disks")
    except cpci.LibraryError as error:
        print("collect: LibraryError")
print("seconds:", round(time.monotonic() - began))
"""
    env = {**os.environ, "CPCI_LIBRARY": "/nonexistent/libcpci.so.1"}
    result = subprocess.run([os.environ.get("CPCI_PYTHON3", sys.executable), "-c", script],
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "start: cpci: CPCI_LIBRARY=/nonexistent/libcpci.so.1 cannot be loaded" in result.stdout
    assert "collect: LibraryError" in result.stdout
    assert "seconds: 0" in result.stdout
    assert "Exception in thread" not in result.stderr


class Failing:
    def __init__(self, error):
        self.error = error

    def run(self, port):
        raise self.error


class Returning:
    def run(self, port):
        return cpci.EXIT_NO_AGENT


def test_start_raises_the_providers_exception_or_its_early_return():
    with Agent(timeout=60) as agent:
        began = time.monotonic()
        with pytest.raises(RuntimeError, match="no disks"):
            agent.start(Failing(RuntimeError("no disks")))
        with pytest.raises(RuntimeError, match="no disks"):
            agent.task("anything")
        assert time.monotonic() - began < 30
    with Agent(timeout=60) as agent:
        with pytest.raises(ConnectionError, match="run.. returned 3 without connecting"):
            agent.start(Returning())
