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


# Every request answered -------------------------------------------------------------------


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    "raised, status",
    [(GeneratorExit(), None), (KeyboardInterrupt(), 130), (SystemExit(5), 5),
     (SystemExit(None), 0), (SystemExit("bye"), 1)],
    ids=["GeneratorExit", "KeyboardInterrupt", "SystemExit-5", "SystemExit-None",
         "SystemExit-text"],
)
@pytest.mark.parametrize("kind", ["table", "task"])
def test_any_exception_of_a_handler_is_answered_and_the_worker_lives_on(agent, caplog, kind,
                                                                         raised, status):
    provider = cpci.Provider(threads=1)  # one worker: a dead one would answer nothing more

    def fail(request):
        raise raised

    provider.table("Fails")(fail)
    provider.task("fail")(fail)
    provider.table("Fine")(lambda request: [["fine"]])
    agent.start(provider)
    with caplog.at_level(logging.ERROR, logger="cpci"):
        if kind == "table":
            with pytest.raises(cpci.ErrorResponse) as caught:
                agent.collect("Fails")
            assert caught.value.code == cpci.ERROR_HANDLER_FAILED
        else:
            rc, output = agent.task("fail")
            assert rc == cpci.ERROR_HANDLER_FAILED
            assert output[0].startswith(type(raised).__name__)
    assert type(raised).__name__ in caplog.text
    if status is None:
        assert agent.collect("Fine") == [["fine"]]
        assert agent.task("nothing")[0] == cpci.ERROR_UNKNOWN_TASK
        assert agent.shutdown() == cpci.EXIT_SHUTDOWN
    else:  # answered, then handled as the signal or the exit it means
        assert agent.wait_for_close() == status


@pytest.mark.parametrize(
    "output",
    [["\ud800"], [Unprintable()], iter([1, Unprintable()])],
    ids=["surrogate", "str-fails", "iterator-fails"],
)
def test_task_output_that_cannot_be_sent_as_given_is_answered(agent, output):
    provider = cpci.Provider(threads=1)
    provider.task("out")(lambda task: (0, output))
    provider.task("ping")(lambda task: (0, ["pong"]))
    agent.start(provider)
    rc, lines = agent.task("out")
    if isinstance(output, list) and isinstance(output[0], str):
        assert (rc, lines) == (0, ["\ufffd"])  # made safe, see the values' test
    else:
        assert (rc, lines) == (cpci.ERROR_HANDLER_FAILED, ["RuntimeError: no text"])
    assert agent.task("ping") == (0, ["pong"])


@pytest.mark.parametrize(
    "kind, result",
    [("table", 2**31), ("table", 2**40), ("table", -2**31 - 1),
     ("task", 2**32), ("task", -2**40), ("task", (2**31, ["x"])), ("task", ("x", []))],
    ids=["error-2**31", "error-2**40", "error-below", "rc-2**32", "rc--2**40",
         "rc-tuple-2**31", "rc-text"],
)
def test_a_code_outside_a_c_int_is_a_handler_failure(agent, caplog, kind, result):
    provider = cpci.Provider(threads=1)

    @provider.table("Codes")
    def codes(request):
        raise cpci.ErrorResponse(result)

    provider.task("code")(lambda task: result)
    agent.start(provider)
    with caplog.at_level(logging.ERROR, logger="cpci"):
        if kind == "table":
            with pytest.raises(cpci.ErrorResponse) as caught:
                agent.collect("Codes")
            assert caught.value.code == cpci.ERROR_HANDLER_FAILED
        else:
            rc, output = agent.task("code")
            assert rc == cpci.ERROR_HANDLER_FAILED
            assert output[0].startswith("ValueError: return code")
    assert "is outside the range of a C int" in caplog.text or "is not an integer" in caplog.text


def test_codes_outside_a_c_int_are_refused_before_they_are_sent(agent):
    provider = cpci.Provider(threads=1)
    provider.table("Disks")(lambda request: [])
    agent.start(provider)
    assert cpci.ErrorResponse(2**40).code == 2**40  # the check is at the answer
    with pytest.raises(ValueError, match="outside the range of a C int"):
        provider.event_error("Disks", 2**32)
    with pytest.raises(ValueError, match="outside the range of a C int"):
        provider._connection.send_error("1", -2**40)
    with pytest.raises(ValueError, match="outside the range of a C int"):
        cpci.set_port(2**32 + 1)
    with pytest.raises(ValueError):
        provider.table("Big", version=2**31)
    provider.event_error("Disks", -2**31)
    assert agent.events(1) == [Event("Disks", None, -2**31)]


def queues_made(monkeypatch):
    """The provider's queues of requests, as run() makes them."""
    made = []
    real = cpci.provider.queue.Queue

    class Recorded(real):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(cpci.provider.queue, "Queue", Recorded)
    return made


def test_requests_still_waiting_for_a_worker_at_a_stop_are_answered_93(agent, monkeypatch,
                                                                       caplog):
    made = queues_made(monkeypatch)
    provider = cpci.Provider(threads=1, grace=0.1)
    started, release = threading.Event(), threading.Event()

    @provider.table("Slow")
    def slow(request):
        started.set()
        release.wait(60)
        return [["slow"]]

    provider.table("Fast")(lambda request: [["fast"]])
    provider.task("flush")(lambda task: (0, ["flushed"]))
    agent.start(provider)
    outcomes = {}

    def ask(name, call):
        try:
            outcomes[name] = call()
        except (cpci.ErrorResponse, ConnectionError) as error:
            outcomes[name] = error

    clients = [threading.Thread(target=ask, args=("slow", lambda: agent.collect("Slow")))]
    clients[0].start()
    assert started.wait(30)  # the one worker is busy from now on
    clients += [threading.Thread(target=ask, args=("fast", lambda: agent.collect("Fast"))),
                threading.Thread(target=ask, args=("task", lambda: agent.task("flush")))]
    for client in clients[1:]:
        client.start()
    for _ in range(30000):
        if made[0].qsize() == 2:
            break
        threading.Event().wait(0.001)
    assert made[0].qsize() == 2  # both wait for the worker
    provider.stop(7)
    for client in clients[1:]:
        client.join(30)
    assert isinstance(outcomes["fast"], cpci.ErrorResponse)
    assert outcomes["fast"].code == cpci.ERROR_STOPPING
    assert outcomes["task"] == (cpci.ERROR_STOPPING, ["stopping"])
    assert agent.wait_for_close() == 7  # the slow handler was abandoned after the grace
    # What the abandoned handler sends afterwards is refused.
    with caplog.at_level(logging.ERROR, logger="cpci"):
        release.set()
        clients[0].join(30)
        for _ in range(30000):
            if not cpci_threads():
                break
            threading.Event().wait(0.001)
    assert isinstance(outcomes["slow"], ConnectionError)
    assert "table Slow, request 1: cp_SendData" not in caplog.text
    assert "the provider is not running" in caplog.text


# Values -------------------------------------------------------------------------------------

# (value given, value the agent reads)
VALUES = {
    "nul": ("a\0b", "a\ufffdb"),
    "controls": ("\x01\x08\x0b\x0c\x0e\x1f\x7f", "\ufffd" * 7),
    "kept": ("tab\tlf\ncr\r é€😀\u0085", "tab\tlf\ncr\r é€😀\u0085"),
    "not-utf8": (b"ok\xff\xfe", "ok\ufffd\ufffd"),
    "encoded-surrogate": (b"\xed\xa0\x80", "\ufffd\ufffd\ufffd"),
    "lone-surrogate": ("x\ud800y", "x\ufffdy"),
    "non-characters": ("\ufffe\uffff", "\ufffd\ufffd"),
    "number": (12, "12"),
}


@pytest.mark.parametrize("given, read", VALUES.values(), ids=VALUES.keys())
def test_values_are_made_safe_as_cpci_exec_makes_them(provider, agent, given, read):
    provider.table("Values")(lambda request: [(given, "next"), ["plain", given]])
    provider.task("echo")(lambda task: (0, [given, "after"]))
    agent.start(provider)
    assert agent.collect("Values") == [[read, "next"], ["plain", read]]
    assert agent.task("echo") == (0, [read, "after"])
    provider.event("Values", [given, "e"], subnode=given if isinstance(given, str) else None)
    event = agent.events(1)[0]
    assert event.values == [read, "e"]
    assert agent.unreadable == []


# Filters ------------------------------------------------------------------------------------

MODULE_PROVIDER = cpci.Provider(threads=1)
MODULE_PROVIDER.table("Queues")(lambda request: [[request.filters.get("STATE", "-")]])


def test_filters_belong_to_their_session():
    # The guide's pattern: one module-level provider under a fresh Agent per test. The first
    # session's start notice must not reach the second, which numbers its notices from 1 too.
    for _ in range(2):
        with Agent() as agent:
            agent.start(MODULE_PROVIDER)
            assert agent.collect("Queues") == [["-"]]
            assert collect_for_notice(agent, "Queues", 1) == [["-"]]
            assert agent.collect("Queues", STATE="closed") == [["closed"]]


def collect_for_notice(agent, group, started):
    request_id = agent._new_id()
    agent.send(f'<dataRequest id="{request_id}" requestStartedID="{started}">'
               f'<attrGroup name="{group}"/></dataRequest>')
    return agent._answer(request_id).rows


def test_filters_are_kept_per_start_notice(provider, agent):
    provider.table("Queues")(lambda request: [[request.filters.get("STATE", "-")]])
    agent.start(provider)
    agent.send('<startRequestInfo requestStartedID="11" ag="Queues">'
               '<requestInfo name="STATE" value="open"/></startRequestInfo>')
    agent.send('<startRequestInfo requestStartedID="12" ag="Queues">'
               '<requestInfo name="STATE" value="closed"/></startRequestInfo>')
    assert collect_for_notice(agent, "Queues", 11) == [["open"]]
    assert collect_for_notice(agent, "Queues", 12) == [["closed"]]
    agent.send('<stopRequestInfo requestStartedID="11" ag="Queues" shuttingDown="false"/>')
    assert collect_for_notice(agent, "Queues", 11) == [["-"]]
    assert collect_for_notice(agent, "Queues", 12) == [["closed"]]
    assert collect_for_notice(agent, "Queues", 99) == [["-"]]


def test_start_notices_are_bounded(provider, agent, monkeypatch, caplog):
    monkeypatch.setattr(cpci.Provider, "MAX_START_NOTICES", 3)
    provider.table("Queues")(lambda request: [[request.filters.get("STATE", "-")]])
    agent.start(provider)
    with caplog.at_level(logging.WARNING, logger="cpci"):
        for started in range(1, 6):
            agent.send(f'<startRequestInfo requestStartedID="{started}" ag="Queues">'
                       f'<requestInfo name="STATE" value="s{started}"/></startRequestInfo>')
        assert [collect_for_notice(agent, "Queues", n) for n in range(1, 6)] == [
            [["-"]], [["-"]], [["s3"]], [["s4"]], [["s5"]]]
    assert "more than 3 start notices without a stop: forgetting 1" in caplog.text


# What a test sees of a handler's failure ------------------------------------------------------


def test_an_unregistered_group_fails_at_once(provider):
    provider.table("Disks")(lambda request: [])
    with Agent(timeout=60) as agent:
        agent.start(provider)
        with pytest.raises(ValueError, match="registered no group 'Nope' .it registered Disks"):
            agent.collect("Nope")


def test_the_handlers_exception_and_message_reach_the_test(provider, agent, caplog):
    @provider.table("Broken")
    def broken(request):
        raise KeyError("missing mount")

    @provider.table("Sites")
    def sites(request):
        raise cpci.ErrorResponse(6, "unknown site")

    provider.table("Bad", columns=["a"])(lambda request: [("a", "b")])
    agent.start(provider)
    with pytest.raises(cpci.ErrorResponse) as caught:
        agent.collect("Broken")
    assert caught.value.code == cpci.ERROR_HANDLER_FAILED
    assert isinstance(caught.value.exception, KeyError)
    assert caught.value.__cause__ is caught.value.exception
    assert caught.value.message == "KeyError: 'missing mount'"
    assert "Broken: error response with code 90: KeyError: 'missing mount'" in str(caught.value)
    with caplog.at_level(logging.INFO, logger="cpci"):
        with pytest.raises(cpci.ErrorResponse) as caught:
            agent.collect("Sites")
    assert (caught.value.code, caught.value.message) == (6, "unknown site")
    assert "table Sites, request 2: error 6: unknown site" in caplog.text
    with pytest.raises(cpci.ErrorResponse) as caught:
        agent.collect("Bad")
    assert caught.value.code == cpci.ERROR_BAD_ROW
    assert caught.value.message == "ValueError: a row has 2 values, the answer's rows have 1"
    assert cpci.ErrorResponse(3, "why").message == "why"


def test_reraise_gives_the_test_the_handlers_own_exception(provider):
    provider.table("Broken")(lambda request: {}["missing"])
    provider.table("Sites")(lambda request: (_ for _ in ()).throw(cpci.ErrorResponse(6)))

    @provider.task("crash")
    def crash(task):
        raise ValueError("bad argument")

    provider.task("ok")(lambda task: 0)
    with Agent(reraise=True) as agent:
        agent.start(provider)
        with pytest.raises(KeyError, match="missing"):
            agent.collect("Broken")
        with pytest.raises(ValueError, match="bad argument"):
            agent.task("crash")
        with pytest.raises(cpci.ErrorResponse) as caught:  # a chosen code stays an answer
            agent.collect("Sites")
        assert caught.value.code == 6
        assert agent.task("ok") == (0, [])


# The surface --------------------------------------------------------------------------------


def test_duplicates_and_invalid_names_are_refused_at_once(provider):
    provider.table("Disk")(lambda request: [])
    with pytest.raises(ValueError, match="group 'Disk' is registered already"):
        provider.table("Disk")
    with pytest.raises(ValueError, match="group 'Disk' is registered already"):
        provider.event_group("Disk")
    for bad in ["bad name!", "", "a" * 129, "R&D", "é", 'q"', 7]:
        with pytest.raises(ValueError, match="invalid group name"):
            provider.table(bad)
    provider.table("a" * 128)
    provider.table("Mixed_0-9.x")
    provider.task("flush")(lambda task: 0)
    with pytest.raises(ValueError, match="task 'flush' is registered already"):
        provider.task("flush")
    for bad in ["two words", "", "tab\there"]:
        with pytest.raises(ValueError, match="invalid task name"):
            provider.task(bad)


def test_the_decorators_keep_the_handlers_type():
    import typing

    for method in (cpci.Provider.table, cpci.Provider.task, cpci.Provider.every):
        returned = typing.get_type_hints(method)["return"]
        arguments, result = typing.get_args(returned)
        assert arguments == [result]  # Callable[[H], H]: the handler's own type comes out
        assert isinstance(result, typing.TypeVar)

    provider = cpci.Provider()

    def handler(request: cpci.TableRequest) -> list:
        return []

    assert provider.table("T")(handler) is handler


def test_an_event_only_group(provider, agent):
    provider.event_group("Alerts", version=3, columns=["what", "level"])
    registration = agent.start(provider)
    assert registration.groups == {"Alerts": 3}
    provider.event("Alerts", ["disk full", 2])
    assert agent.events(1) == [Event("Alerts", ["disk full", "2"])]
    with pytest.raises(ValueError):
        provider.event("Alerts", ["too short"])
    assert agent.collect("Alerts") == []  # no rows to ask for


def test_task_words_are_split_at_blanks_and_tabs_only(provider, agent):
    seen = []
    provider.task("run")(lambda task: seen.append(task.args))
    agent.start(provider)
    assert agent.task(" run\ta  b\u00a0c\u2003d\ne ") == (0, [])
    assert seen == [["a", "b\u00a0c\u2003d\ne"]]
    assert agent.task("run\u00a0x") == (cpci.ERROR_UNKNOWN_TASK, ["unknown task: run\u00a0x"])


# Promises of the guide ---------------------------------------------------------------------


def test_wait_serving_is_false_unless_serving(provider, agent):
    provider.table("Disks")(lambda request: [])
    assert provider.wait_serving(0.01) is False
    agent.start(provider)
    assert provider.wait_serving(0) is True
    agent.shutdown()
    assert provider.wait_serving(0.01) is False


def test_table_request_subnode(provider, agent):
    seen = []
    provider.table("Disks")(lambda request: seen.append(request.subnode))
    agent.start(provider)
    agent.send('<dataRequest id="41" subnode="S7"><attrGroup name="Disks"/></dataRequest>')
    assert agent._answer("41").rows == []
    assert agent.collect("Disks") == []
    assert seen == ["S7", None]


def test_the_agent_answers_a_providers_data_request_with_no_rows(provider, agent, caplog):
    @provider.task("ask")
    def ask(task):
        provider._connection.send_request("Disks", "S1", [("MOUNT", "/")])
        return 0

    provider.table("Disks")(lambda request: [])
    agent.start(provider)
    with caplog.at_level(logging.DEBUG, logger="cpci"):
        assert agent.task("ask") == (0, [])
        for _ in range(30000):
            if "ignoring a data response for Disks" in caplog.text:
                break
            threading.Event().wait(0.001)
    requests = agent.requests()
    assert len(requests) == 1
    assert (requests[0]["group"], requests[0]["subnode"]) == ("Disks", "S1")
    assert "ignoring a data response for Disks" in caplog.text  # the empty answer came back


def test_exit_3_when_the_registration_cannot_be_sent(provider, agent, monkeypatch, caplog):
    def refuse(connection):
        raise cpci.Error(cpci.CP_ERR_WRITE, "cp_RegistrationComplete")

    monkeypatch.setattr(cpci.provider.Connection, "registration_complete", refuse)
    provider.table("Disks")(lambda request: [])
    with caplog.at_level(logging.ERROR, logger="cpci"):
        assert provider.run(port=agent.port) == cpci.EXIT_NO_AGENT
    assert "cannot register with the agent" in caplog.text
    assert provider.wait_serving(0) is False


def test_a_lost_agent_is_0_with_a_library_that_cannot_tell(provider, agent, monkeypatch):
    monkeypatch.setattr(cpci.provider.Connection, "shutdown_reason", lambda connection: None)
    provider.table("Disks")(lambda request: [])
    agent.start(provider)
    assert agent.disconnect() == cpci.EXIT_SHUTDOWN


def test_signals_are_caught_in_the_main_thread_and_restored(provider, agent):
    import signal

    assert threading.current_thread() is threading.main_thread()
    provider.table("Disks")(lambda request: [])
    mine = lambda signum, frame: None  # noqa: E731
    previous = {s: signal.signal(s, mine) for s in (signal.SIGINT, signal.SIGTERM)}
    during = {}

    def agent_side():
        agent.wait_for_registration()
        assert provider.wait_serving(30)
        during.update({s: signal.getsignal(s) for s in previous})
        agent.shutdown()

    helper = threading.Thread(target=agent_side)
    helper.start()
    try:
        assert provider.run(port=agent.port) == cpci.EXIT_SHUTDOWN
        helper.join(30)
        assert all(handler is not mine for handler in during.values()) and len(during) == 2
        assert all(signal.getsignal(s) is mine for s in previous)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def test_a_library_call_that_does_not_return_is_not_closed_under(agent, monkeypatch, caplog):
    provider = cpci.Provider(threads=1, grace=0.05)
    entered, release = threading.Event(), threading.Event()
    real_send, real_close = cpci.Connection.send_event, cpci.Connection.close
    held = []

    def stuck(connection, *args):
        held.append(connection)
        entered.set()
        release.wait(60)  # as a write the agent does not read
        return real_send(connection, *args)

    closes = []
    monkeypatch.setattr(cpci.Connection, "send_event", stuck)
    monkeypatch.setattr(cpci.Connection, "close",
                        lambda connection: (closes.append(1), real_close(connection))[1])
    provider.table("Disks")(lambda request: [])
    provider.every(60)(lambda: provider.event("Disks", ["x"]))
    with caplog.at_level(logging.WARNING, logger="cpci"):
        agent.start(provider)
        assert entered.wait(30)
        provider.stop(5)
        agent._provider_thread.join(30)
    assert agent._provider_status == 5  # run() returned all the same
    assert "a call into libcpci does not return; not closing" in caplog.text
    assert closes == []  # the connection stayed open under the call
    release.set()
    for _ in range(30000):
        if "cpci-every-1" not in cpci_threads():
            break
        threading.Event().wait(0.001)
    real_close(held[0])  # as the end of the process would; it wakes the waiting thread
    agent.wait_for_close()
    for _ in range(30000):
        if not cpci_threads():
            break
        threading.Event().wait(0.001)
