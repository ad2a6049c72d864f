"""The low level (cpci.Connection) against the scripted C++ agent, line by line, and against
the agent simulator cpci-agent."""

from __future__ import annotations

import os
import subprocess
import threading
import time

import pytest

import cpci
from cpci import _connection
from conftest import build_path, python_command


@pytest.fixture
def connection(line_agent):
    """A multithreaded connection with the groups Disks (version 2) and Users registered."""
    with cpci.Connection(port=line_agent.port, multithreaded=True) as conn:
        conn.register("Disks", 2)
        conn.register("Users")
        conn.registration_complete()
        line = line_agent.line()
        assert line.startswith('<cpciRegister ver="6" threaded="1"><attrGroupList>')
        assert '<attrGroup name="Disks" ver="2"/>' in line
        assert '<attrGroup name="Users" ver="1"/>' in line
        yield conn


def test_requests_are_copied_into_python_values(connection, line_agent):
    line_agent.send('<connection id="2"/>')
    line_agent.send(
        '<startRequestInfo requestStartedID="4" ag="Disks" subnode="S1">'
        '<requestInfo name="MOUNT" value="/h&amp;me" op="EQ" logOp="AND"/>'
        '<requestInfo name="ÉTAT" value="prêt"/></startRequestInfo>'
    )
    started = connection.wait()
    assert started.type == cpci.CP_REQUESTSTARTED
    assert started.group == "Disks"
    assert started.request_started_id == "4"
    assert started.subnode == "S1"
    assert started.filters == [("MOUNT", "/h&me", "EQ", "AND"), ("ÉTAT", "prêt", None, None)]

    line_agent.send('<dataRequest id="17" requestStartedID="4"><attrGroup name="Users"/></dataRequest>')
    collect = connection.wait()
    assert (collect.type, collect.group, collect.id, collect.request_started_id) == (
        cpci.CP_COLLECTDATA, "Users", "17", "4")

    line_agent.send('<taskRequest id="42"><task command="flush now" user="ops"/></taskRequest>')
    task = connection.wait()
    assert (task.type, task.id, task.task, task.user, task.group) == (
        cpci.CP_TASKREQUEST, "42", "flush now", "ops", None)

    line_agent.send('<dataResponse id="9"><attrGroup name="Users"><in><al><a v="x"/><a v="y"/>'
                    '</al></in><in><al></al></in></attrGroup></dataResponse>')
    response = connection.wait()
    assert response.type == cpci.CP_DATARESPONSE
    assert (response.response_group, response.error_code) == ("Users", 0)
    assert response.rows == [["x", "y"], []]

    line_agent.send('<stopRequestInfo requestStartedID="4" ag="Disks" shuttingDown="TRUE"/>')
    stopped = connection.wait()
    assert (stopped.type, stopped.group, stopped.shutting_down) == (
        cpci.CP_REQUESTSTOPPED, "Disks", True)

    # The request number carries the connection id of the connection message above in its top
    # four bits; the low 28 count the process's requests.
    number = connection.send_request("Users")
    assert number >> 28 == 2
    assert line_agent.line() == f'<dataRequest id="{number}"><attrGroup name="Users"/></dataRequest>'


def test_answers_on_the_wire(connection, line_agent):
    line_agent.send('<dataRequest id="17"><attrGroup name="Disks"/></dataRequest>')
    line_agent.send('<dataRequest id="18"><attrGroup name="Disks"/></dataRequest>')
    line_agent.send('<taskRequest id="q&quot;1"><task command="t"/></taskRequest>')
    ids = [connection.wait().id for _ in range(3)]
    assert ids == ["17", "18", 'q"1']

    connection.set_values("17", ["A&B", b"bytes", 7, 2.5, None, "é\n"])
    connection.set_values(b"17", [])
    connection.send_data("17")
    assert line_agent.line() == (
        '<dataResponse id="17"><attrGroup name="Disks"><in><al><a v="A&amp;B"/><a v="bytes"/>'
        '<a v="7"/><a v="2.5"/><a v=""/><a v="é&#10;"/></al></in><in><al></al></in>'
        "</attrGroup></dataResponse>")

    connection.send_error("18", 6)
    assert line_agent.line() == (
        '<dataResponse id="18"><attrGroup name="Disks"><error rc="6"/></attrGroup></dataResponse>')

    connection.send_task_result('q"1', 3, ["done", "x<y"], instances=["a"])
    assert line_agent.line() == (
        '<taskResponse id="q&quot;1" rc="3"><output value="done" inst="a"/>'
        '<output value="x&lt;y"/></taskResponse>')

    connection.send_event("Users", ["u1", None])
    assert line_agent.line() == (
        '<pureEvent><attrGroup name="Users"><in><al><a v="u1"/><a v=""/></al></in></attrGroup>'
        "</pureEvent>")
    connection.send_event_error("Disks", 4, subnode="S1")
    assert line_agent.line() == (
        '<pureEvent subnode="S1"><attrGroup name="Disks"><error rc="4"/></attrGroup></pureEvent>')

    number = connection.send_request("Disks", "S1", [("N", "V", "EQ"), ("M",)])
    assert number >= 0
    assert line_agent.line() == (
        f'<dataRequest id="{number}" subnode="S1"><attrGroup name="Disks"/>'
        '<requestInfo name="N" value="V" op="EQ"/><requestInfo name="M"/></dataRequest>')


@pytest.mark.parametrize("at_once", [True, False], ids=["cp_SetAttributeRows", "row_by_row"])
def test_send_rows_sends_one_answer(connection, line_agent, at_once):
    assert connection._set_rows is not None  # this build's library has the rows operation
    if not at_once:
        connection._set_rows = None  # as with a 1.0 library
    line_agent.send('<dataRequest id="5"><attrGroup name="Disks"/></dataRequest>')
    connection.wait()
    connection.send_rows("5", [("a", 1), ["b", None], (b"\xff\xfe", "é&<\n", 2.5)[:2],
                               ("", "ü" * 300)])
    assert line_agent.line() == (
        '<dataResponse id="5"><attrGroup name="Disks"><in><al><a v="a"/><a v="1"/></al></in>'
        '<in><al><a v="b"/><a v=""/></al></in>'
        '<in><al><a v="\udcff\udcfe"/><a v="é&amp;&lt;&#10;"/></al></in>'
        f'<in><al><a v=""/><a v="{"ü" * 300}"/></al></in></attrGroup></dataResponse>')
    # Rows of different widths, and none at all.
    line_agent.send('<dataRequest id="6"><attrGroup name="Disks"/></dataRequest>')
    line_agent.send('<dataRequest id="7"><attrGroup name="Disks"/></dataRequest>')
    connection.wait()
    connection.wait()
    connection.send_rows("6", [("a",), ("b", "c"), ()])
    assert line_agent.line() == (
        '<dataResponse id="6"><attrGroup name="Disks"><in><al><a v="a"/></al></in>'
        '<in><al><a v="b"/><a v="c"/></al></in><in><al></al></in></attrGroup></dataResponse>')
    connection.send_rows("7", [])
    assert line_agent.line() == (
        '<dataResponse id="7"><attrGroup name="Disks"></attrGroup></dataResponse>')
    with pytest.raises(cpci.Error) as caught:
        connection.send_rows("404", [("a",)])
    assert caught.value.code == cpci.CP_ERR_NO_REQUEST


@pytest.mark.parametrize(
    "call, code",
    [
        (lambda c: c.send_data("404"), cpci.CP_ERR_NO_REQUEST),
        (lambda c: c.set_values("404", ["x"]), cpci.CP_ERR_NO_REQUEST),
        (lambda c: c.send_error("404", 1), cpci.CP_ERR_NO_REQUEST),
        (lambda c: c.send_task_result("404", 0), cpci.CP_ERR_NO_REQUEST),
        (lambda c: c.register("Late"), cpci.CP_ERR_STATE),
        (lambda c: c.registration_complete(), cpci.CP_ERR_STATE),
        (lambda c: c.send_event("Unregistered", ["x"]), cpci.CP_ERR_NO_GROUP),
    ],
    ids=["send_data", "set_values", "send_error", "task_result", "register", "complete", "event"],
)
def test_failures_raise_error_with_the_library_text(connection, call, code):
    with pytest.raises(cpci.Error) as caught:
        call(connection)
    assert caught.value.code == code
    assert caught.value.text == cpci.error_text(code)
    assert cpci.error_text(code) in str(caught.value)


def test_answered_twice_is_refused(connection, line_agent):
    line_agent.send('<dataRequest id="8"><attrGroup name="Disks"/></dataRequest>')
    connection.wait()
    connection.send_data("8")
    line_agent.line()
    with pytest.raises(cpci.Error) as caught:
        connection.send_data("8")
    assert caught.value.code == cpci.CP_ERR_NO_REQUEST


def test_every_record_is_freed_once_even_when_copying_fails(connection, line_agent, monkeypatch):
    lib = connection._lib
    freed = []
    real_free = lib.cp_FreeRequest
    monkeypatch.setattr(lib, "cp_FreeRequest", lambda record: (freed.append(1), real_free(record)))

    line_agent.send('<dataRequest id="1"><attrGroup name="Disks"/></dataRequest>')
    assert connection.wait().id == "1"
    assert len(freed) == 1

    def broken_copy(record, groups):
        raise RuntimeError("copy failed")

    monkeypatch.setattr(_connection, "_copy_request", broken_copy)
    line_agent.send('<dataRequest id="2"><attrGroup name="Disks"/></dataRequest>')
    with pytest.raises(RuntimeError):
        connection.wait()
    assert len(freed) == 2


def blocked_outside_python(thread):
    """True while `thread` sleeps in a system call other than a futex (the GIL, a lock)."""
    task = f"/proc/self/task/{thread.native_id}"
    with open(f"{task}/syscall") as syscall, open(f"{task}/wchan") as wchan:
        return syscall.read().split()[0] != "running" and "futex" not in wchan.read()


def test_close_from_another_thread_wakes_the_wait(connection):
    got = []
    waiter = threading.Thread(target=lambda: got.append(connection.wait()))
    waiter.start()
    # Close only once the waiter is inside the library's receive, else the wait would
    # find the connection closed already.
    for _ in range(30000):
        if blocked_outside_python(waiter):
            break
        time.sleep(0.001)
    connection.close()  # returns once the waiting thread has left the library
    waiter.join(30)
    assert not waiter.is_alive()
    assert got[0].type == cpci.CP_SHUTDOWN
    connection.close()  # twice is fine


def test_lost_agent_and_shutdown_come_back_as_shutdown_with_their_reasons(connection, line_agent):
    assert connection.shutdown_reason() == cpci.CP_SHUTDOWN_REASON_NONE
    line_agent.send("<shutdown/>")
    assert connection.wait().type == cpci.CP_SHUTDOWN
    assert connection.shutdown_reason() == cpci.CP_SHUTDOWN_REASON_MESSAGE
    line_agent.close_connection()
    assert connection.wait().type == cpci.CP_SHUTDOWN
    assert connection.shutdown_reason() == cpci.CP_SHUTDOWN_REASON_LOST


def test_one_connection_at_a_time(connection, line_agent):
    with pytest.raises(cpci.Error) as caught:
        cpci.Connection(port=line_agent.port)
    assert caught.value.code == cpci.CP_ERR_STATE


def test_connect_failure_raises_and_leaves_nothing_open(line_agent, refusing_port):
    with pytest.raises(cpci.Error) as caught:
        cpci.Connection(port=refusing_port)
    assert caught.value.code == cpci.CP_ERR_CONNECT
    # A failed open leaves no connection behind: the next one opens.
    cpci.Connection(port=line_agent.port).close()


def test_configuration_properties(monkeypatch):
    monkeypatch.setenv("CPCI_PY_TEST_PROPERTY", "value é")
    assert cpci.get_configuration_property("CPCI_PY_TEST_PROPERTY") == "value é"
    assert cpci.get_configuration_property("CPCI_PY_TEST_MISSING") is None
    assert cpci.get_subnode_configuration_property("CPCI_PY_TEST_PROPERTY", "T", "K") == "value é"


def test_error_text_of_any_code():
    assert cpci.error_text(0) == "success"
    assert "12345" in cpci.error_text(12345)


def test_a_provider_on_the_low_level_under_cpci_agent():
    result = subprocess.run(
        [build_path("CPCI_AGENT"), "-t", "30", "-n", "Parts=part,site,quantity",
         "-e", "start Parts SITE=north", "-e", "collect Parts expect=rows:2",
         "-e", "start Parts SITE=mars", "-e", "collect Parts expect=error:1",
         "-e", "task ping expect=rc:0", "-e", "task event expect=rc:0",
         "--", *python_command("lowlevel_parts.py")],
        capture_output=True, text=True, timeout=120, env=dict(os.environ),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "registration: protocol 6, single-threaded, 1 group" in result.stdout
    assert "  1  bolt-m6  north  1200" in result.stdout
    assert "error response id=2 group=Parts: code 1" in result.stdout
    assert "event group=Parts: 1 row" in result.stdout
    assert "provider exited with status 0" in result.stdout
