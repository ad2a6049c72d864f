"""The provider framework (cpci.Provider) against the pure-Python agent (cpci.testing.Agent),
in this process: one provider at a time, since the library holds one connection."""

from __future__ import annotations

import logging
import threading
import unittest

import pytest

import cpci
from cpci.testing import Agent, Event


def cpci_threads():
    return [t.name for t in threading.enumerate() if t.name.startswith("cpci-")
            and t.name != "cpci-test-agent"]


@pytest.fixture
def provider():
    return cpci.Provider(threads=3, grace=5.0)


@pytest.fixture
def agent():
    with Agent() as running:
        yield running
    assert cpci_threads() == []


def test_rows_and_filters(provider, agent):
    seen = []

    @provider.table("Disks", version=2, columns=["mount", "size_kb", "used_kb"])
    def disks(request):
        seen.append(request)
        for mount, size, used in [("/", 100, 40), ("/home", 2.5, None), ("/x&y", b"b", "é")]:
            if request.filters.get("MOUNT", mount) == mount:
                yield mount, size, used

    registration = agent.start(provider)
    assert registration.groups == {"Disks": 2}
    assert registration.threaded

    assert agent.collect("Disks") == [["/", "100", "40"], ["/home", "2.5", ""], ["/x&y", "b", "é"]]
    assert seen[0].filters == {} and seen[0].group == "Disks"
    assert agent.collect("Disks", MOUNT="/home") == [["/home", "2.5", ""]]
    assert seen[1].filters == {"MOUNT": "/home"}
    assert seen[1].items == [("MOUNT", "/home", None, None)]
    # The filters of the latest start notice hold until the next one, and a stop clears them.
    assert agent.collect("Disks") == [["/home", "2.5", ""]]
    agent.stop_notice("Disks")
    assert len(agent.collect("Disks")) == 3
    assert agent.shutdown() == cpci.EXIT_SHUTDOWN


def test_no_rows_and_any_iterable(provider, agent):
    provider.table("Empty")(lambda request: None)
    provider.table("Listed")(lambda request: [["a", 1], ("b", 2)])
    provider.table("Generated")(lambda request: (iter([i, i * i]) for i in range(3)))
    agent.start(provider)
    assert agent.collect("Empty") == []
    assert agent.collect("Listed") == [["a", "1"], ["b", "2"]]
    assert agent.collect("Generated") == [["0", "0"], ["1", "1"], ["2", "4"]]


@pytest.mark.parametrize(
    "rows",
    [
        [("a", "b", "c"), ("too", "short")],  # against the declared columns
        [("a", "b", "c"), ("too", "many", "values", "here")],
        ["a string is not a row"],
        [42],
    ],
    ids=["short", "long", "string", "number"],
)
def test_a_bad_row_is_an_error_answer_and_the_provider_goes_on(provider, agent, caplog, rows):
    provider.table("Bad", columns=["a", "b", "c"])(lambda request: rows)
    provider.table("Good")(lambda request: [["ok"]])
    agent.start(provider)
    with caplog.at_level(logging.ERROR, logger="cpci"):
        with pytest.raises(cpci.ErrorResponse) as caught:
            agent.collect("Bad")
    assert caught.value.code == cpci.ERROR_BAD_ROW
    assert "table Bad" in caplog.text
    assert agent.collect("Good") == [["ok"]]


def test_rows_without_columns_must_agree_with_the_first(provider, agent):
    provider.table("Loose")(lambda request: [("a", "b"), ("c",)])
    agent.start(provider)
    with pytest.raises(cpci.ErrorResponse) as caught:
        agent.collect("Loose")
    assert caught.value.code == cpci.ERROR_BAD_ROW


def test_an_exception_is_an_error_answer_with_its_traceback_logged(provider, agent, caplog):
    calls = []

    @provider.table("Flaky")
    def flaky(request):
        calls.append(1)
        if len(calls) == 1:
            yield ("first row is dropped",)
            raise KeyError("missing mount")
        yield ("fine",)

    agent.start(provider)
    with caplog.at_level(logging.ERROR, logger="cpci"):
        with pytest.raises(cpci.ErrorResponse) as caught:
            agent.collect("Flaky")
    assert caught.value.code == cpci.ERROR_HANDLER_FAILED
    assert "Traceback" in caplog.text and "KeyError: 'missing mount'" in caplog.text
    assert agent.collect("Flaky") == [["fine"]]


def test_a_handler_chooses_an_error_code(provider, agent, caplog):
    @provider.table("Sites")
    def sites(request):
        raise cpci.ErrorResponse(6, "unknown site")

    agent.start(provider)
    with caplog.at_level(logging.ERROR, logger="cpci"):
        with pytest.raises(cpci.ErrorResponse) as caught:
            agent.collect("Sites")
    assert caught.value.code == 6
    assert caplog.text == ""


@pytest.mark.parametrize(
    "result, answer",
    [
        (None, (0, [])),
        (5, (5, [])),
        ((0, ["flushed", 3, "a&b"]), (0, ["flushed", "3", "a&b"])),
        ((2, iter(["from", "an iterator"])), (2, ["from", "an iterator"])),
    ],
    ids=["none", "int", "tuple", "iterator"],
)
def test_task_results(provider, agent, result, answer):
    provider.task("flush")(lambda task: result)
    agent.start(provider)
    assert agent.task("flush") == answer


def test_task_arguments_unknown_tasks_and_failures(provider, agent, caplog):
    seen = []

    @provider.task("flush")
    def flush(task):
        seen.append(task)
        return 0, ["flushed"]

    @provider.task("crash")
    def crash(task):
        raise ValueError("bad argument")

    agent.start(provider)
    assert agent.task("flush  /var now", user="ops") == (0, ["flushed"])
    assert (seen[0].name, seen[0].args, seen[0].user, seen[0].text) == (
        "flush", ["/var", "now"], "ops", "flush  /var now")
    assert agent.task("rotate") == (cpci.ERROR_UNKNOWN_TASK, ["unknown task: rotate"])
    with caplog.at_level(logging.ERROR, logger="cpci"):
        assert agent.task("crash") == (cpci.ERROR_HANDLER_FAILED, ["ValueError: bad argument"])
    assert "Traceback" in caplog.text


def test_events_from_any_thread(provider, agent):
    provider.table("Disks", columns=["mount", "size"])(lambda request: [])
    agent.start(provider)
    pushers = [threading.Thread(target=provider.event, args=("Disks", [f"/m{i}", i]))
               for i in range(4)]
    for pusher in pushers:
        pusher.start()
    for pusher in pushers:
        pusher.join()
    provider.event_error("Disks", 7, subnode="S1")
    events = agent.events(5)
    assert sorted(e.values for e in events if e.values) == [[f"/m{i}", str(i)] for i in range(4)]
    assert Event("Disks", None, 7, "S1") in events
    with pytest.raises(ValueError):
        provider.event("Disks", ["only one value"])
    with pytest.raises(cpci.Error) as caught:
        provider.event("Undeclared", ["x"])
    assert caught.value.code == cpci.CP_ERR_NO_GROUP


def test_event_when_not_running_raises(provider):
    provider.table("Disks")(lambda request: [])
    with pytest.raises(cpci.Error) as caught:
        provider.event("Disks", ["x"])
    assert caught.value.code == cpci.CP_ERR_STATE


def test_periodic_work_runs_apart_from_the_answers(provider, agent):
    refreshed = threading.Event()
    release = threading.Event()
    runs = []

    @provider.table("Disks")
    def disks(request):
        return [["answered"]]

    @provider.every(0.01)
    def refresh():
        runs.append(threading.current_thread().name)
        provider.event("Disks", [f"refresh {len(runs)}"])
        if len(runs) == 2:
            refreshed.set()
            release.wait()  # a slow refresh, held here until the test lets it go

    agent.start(provider)
    assert refreshed.wait(30)
    # The refresh is blocked, and requests are still answered.
    assert agent.collect("Disks") == [["answered"]]
    release.set()
    events = agent.events(3)
    assert [e.values for e in events[:3]] == [["refresh 1"], ["refresh 2"], ["refresh 3"]]
    assert all(name.startswith("cpci-every-") for name in runs)


def test_a_failing_periodic_function_is_logged_and_runs_again(provider, agent, caplog):
    runs = []
    again = threading.Event()

    @provider.every(0.01)
    def refresh():
        runs.append(1)
        if len(runs) >= 2:
            again.set()
        raise OSError("no mounts")

    with caplog.at_level(logging.ERROR, logger="cpci"):
        agent.start(provider)
        assert again.wait(30)
    assert "OSError: no mounts" in caplog.text


def test_a_slow_handler_does_not_delay_another(provider, agent):
    slow_started = threading.Event()
    release = threading.Event()

    @provider.table("Slow")
    def slow(request):
        slow_started.set()
        release.wait()
        return [["slow"]]

    provider.table("Fast")(lambda request: [["fast"]])
    agent.start(provider)

    slow_rows = []
    slow_client = threading.Thread(target=lambda: slow_rows.append(agent.collect("Slow")))
    slow_client.start()
    assert slow_started.wait(30)
    assert agent.collect("Fast") == [["fast"]]
    assert slow_rows == [] and not release.is_set()  # the slow one is still held
    release.set()
    slow_client.join(30)
    assert slow_rows == [[["slow"]]]


@pytest.mark.parametrize("kind", ["table", "task"])
def test_a_request_that_comes_while_stopping_is_refused_with_93(provider, agent, kind):
    started = threading.Event()
    release = threading.Event()

    @provider.table("Slow")
    def slow(request):
        started.set()
        release.wait()
        return [["slow"]]

    provider.table("Fast")(lambda request: [["fast"]])
    provider.task("flush")(lambda task: (0, ["flushed"]))
    agent.start(provider)
    slow_rows = []
    slow_client = threading.Thread(target=lambda: slow_rows.append(agent.collect("Slow")))
    slow_client.start()
    assert started.wait(30)
    provider.stop(7)
    # The handler in progress holds the stop within its grace; whatever arrives meanwhile is
    # refused at once, not queued behind it.
    assert provider._stopping.wait(30)
    if kind == "table":
        with pytest.raises(cpci.ErrorResponse) as refused:
            agent.collect("Fast")
        assert refused.value.code == cpci.ERROR_STOPPING == 93
    else:
        assert agent.task("flush") == (cpci.ERROR_STOPPING, ["stopping"])
    release.set()
    slow_client.join(30)
    assert slow_rows == [[["slow"]]]  # the request in progress is still answered
    assert agent.wait_for_close() == 7


def test_lost_agent_stops_the_provider_with_no_thread_left(provider, agent):
    provider.table("Disks")(lambda request: [])
    agent.start(provider)
    assert cpci_threads() != []
    assert agent.disconnect() == cpci.EXIT_LOST_AGENT
    assert cpci_threads() == []


def test_stop_from_another_thread(provider, agent):
    provider.table("Disks")(lambda request: [["x"]])
    agent.start(provider)
    assert agent.collect("Disks") == [["x"]]
    provider.stop(7)
    assert agent.wait_for_close() == 7
    assert cpci_threads() == []


def test_no_agent_gives_its_exit_status(provider, caplog, refusing_port):
    with caplog.at_level(logging.ERROR, logger="cpci"):
        assert provider.run(port=refusing_port) == cpci.EXIT_NO_AGENT
    assert "cannot connect to the agent" in caplog.text
    assert cpci_threads() == []


def test_bad_settings_are_refused():
    with pytest.raises(ValueError):
        cpci.Provider(threads=0)
    with pytest.raises(ValueError):
        cpci.Provider().every(0)


class UnittestStyle(unittest.TestCase):
    """The test agent from unittest, as a provider's own suite may use it."""

    def test_collect_and_task(self):
        provider = cpci.Provider(threads=1)
        provider.table("Disks")(lambda request: [("/", 1)])
        provider.task("ping")(lambda task: (0, ["pong"]))
        with Agent() as agent:
            agent.start(provider)
            self.assertEqual(agent.collect("Disks"), [["/", "1"]])
            self.assertEqual(agent.task("ping"), (0, ["pong"]))
            self.assertEqual(agent.shutdown(), cpci.EXIT_SHUTDOWN)
