"""The provider framework: tables, tasks, events and periodic work on top of a Connection.

Threads of a running provider:
- the caller of run() opens, registers, then sleeps until a stop is asked for and finally
  stops everything and closes the connection (it also receives SIGINT and SIGTERM when it is
  the main thread);
- one waiting thread receives requests and queues them; it never runs a handler;
- a pool of `threads` workers runs the table and task handlers and sends their answers;
- one thread per @every function.

Every call into the library from these threads passes a gate, so that the close waits for
calls in progress and refuses later ones: the library must not be closed under a thread that
is still using it.
"""

from __future__ import annotations

import logging
import os
import queue
import signal
import sys
import threading
import time
from itertools import chain
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import schema as _schema
from ._connection import (
    CP_COLLECTDATA,
    CP_DATARESPONSE,
    CP_ERR_STATE,
    CP_REQUESTSTARTED,
    CP_REQUESTSTOPPED,
    CP_SHUTDOWN,
    CP_SHUTDOWN_REASON_LOST,
    CP_TASKREQUEST,
    Connection,
    Error,
    Request,
    Value,
    _text,
)

log = logging.getLogger("cpci")

# Exit statuses of run().
#: The agent sent a shutdown, or stop() was called.
EXIT_SHUTDOWN = 0
#: No agent port, no connection, the registration could not be sent, or waiting failed.
EXIT_NO_AGENT = 3
#: The connection to the agent was lost: not a shutdown, so a supervisor may start the
#: provider again. (With a libcpci older than 1.1, which cannot tell, this is EXIT_SHUTDOWN.)
EXIT_LOST_AGENT = 4
#: A stop by a signal gives 128 + the signal's number: 130 for SIGINT, 143 for SIGTERM.

# Error codes of the answers the framework sends itself.
ERROR_HANDLER_FAILED = 90  #: a handler raised an exception (data answer; task rc)
ERROR_BAD_ROW = 91  #: a row was not a sequence of the table's number of values
ERROR_UNKNOWN_TASK = 92  #: no handler for the task's first word (task rc)
ERROR_STOPPING = 93  #: the request came while the provider was stopping (data answer; task rc)


class ErrorResponse(Exception):
    """Raised by a table handler to answer with error code `code` instead of rows (nothing is
    logged). cpci.testing.Agent.collect raises it for an error answer."""

    def __init__(self, code: int, message: str = "") -> None:
        self.code = int(code)
        super().__init__(message or f"error response with code {self.code}")


@dataclass
class TableRequest:
    """A data request as a table handler sees it."""

    group: str
    id: str
    #: NAME -> value of the latest start notice for the group (empty without one)
    filters: Dict[str, str] = field(default_factory=dict)
    #: the start notice's filter items as (name, value, op, logical_op)
    items: List[Tuple[str, str, Optional[str], Optional[str]]] = field(default_factory=list)
    subnode: Optional[str] = None


@dataclass
class Task:
    """A task request as a task handler sees it: `name` is the first word of `text`, `args`
    the other words."""

    text: str
    name: str
    args: List[str]
    user: Optional[str]
    id: str


TaskResult = Union[None, int, Tuple[int, Iterable[Any]]]


@dataclass
class _Table:
    name: str
    version: int
    columns: Optional[List[str]]
    handler: Callable[[TableRequest], Optional[Iterable[Sequence[Value]]]]


class _BadRow(Exception):
    pass


def _row_values(row: Any, width: Optional[int]) -> List[str]:
    """The values of one row as texts, checked against the expected width (None: any)."""
    if row.__class__ is tuple or row.__class__ is list:  # the usual rows, checked quickly
        if width is not None and len(row) != width:
            raise _BadRow(f"a row has {len(row)} values, the table has {width} columns")
        return [v if v.__class__ is str else _text(v) for v in row]
    if isinstance(row, (str, bytes)):
        raise _BadRow(f"a row must be a sequence of values, not {type(row).__name__}")
    try:
        row = list(row)
    except TypeError:
        raise _BadRow(f"a row must be a sequence of values, not {type(row).__name__}") from None
    if width is not None and len(row) != width:
        raise _BadRow(f"a row has {len(row)} values, the table has {width} columns")
    return [v if v.__class__ is str else _text(v) for v in row]


_PLAIN_ROWS = {tuple, list}
_PLAIN_VALUES = {str, int, float}


def _answer_texts(rows: Any, width: Optional[int]) -> Tuple[List[str], List[int]]:
    """The values of all rows of an answer as one list of texts, and each row's count.

    Rows of tuples or lists holding str, int and float take a path of built-in calls over the
    whole answer (one map each), which costs a fraction of converting row by row; anything
    else goes row by row. Raises _BadRow for a row that is no sequence or has another number
    of values than `width` (None: the first row's).
    """
    if rows is None:
        return [], []
    if rows.__class__ is not list:
        try:
            rows = list(rows)
        except TypeError:
            raise _BadRow(f"the rows must be an iterable, not {type(rows).__name__}") from None
    if set(map(type, rows)) <= _PLAIN_ROWS:
        counts = list(map(len, rows))
        expected = width if width is not None else (counts[0] if counts else 0)
        if counts.count(expected) != len(counts):
            bad = next(c for c in counts if c != expected)
            raise _BadRow(f"a row has {bad} values, the answer's rows have {expected}")
        flat = list(chain.from_iterable(rows))
        if set(map(type, flat)) <= _PLAIN_VALUES:
            return list(map(str, flat)), counts
        return [v if v.__class__ is str else _text(v) for v in flat], counts
    texts: List[str] = []
    counts = []
    for row in rows:
        values = _row_values(row, width)
        width = len(values)
        texts += values
        counts.append(width)
    return texts, counts


class _Gate:
    """Counts library calls in progress; close() refuses new ones and waits for the rest."""

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._open = False
        self._busy = 0

    def open(self) -> None:
        with self._cond:
            self._open = True

    def call(self, function: Callable[..., Any], *args: Any) -> Any:
        with self._cond:
            if not self._open:
                raise Error(CP_ERR_STATE, "the provider is not running")
            self._busy += 1
        try:
            return function(*args)
        finally:
            with self._cond:
                self._busy -= 1
                if self._busy == 0:
                    self._cond.notify_all()

    def close(self, timeout: float) -> bool:
        """True when no call is in progress any more within the timeout."""
        with self._cond:
            self._open = False
            return self._cond.wait_for(lambda: self._busy == 0, timeout)


class _Waker:
    """A pipe the stopping thread sleeps on: any thread, and a signal handler, can wake it."""

    def __init__(self) -> None:
        self._read, self._write = os.pipe()
        os.set_blocking(self._write, False)

    def wake(self) -> None:
        try:
            os.write(self._write, b"x")
        except (BlockingIOError, OSError):
            pass  # already woken (a full pipe), or closed after the stop

    def sleep(self) -> None:
        os.read(self._read, 64)  # retried by Python after a signal handler has run

    def close(self) -> None:
        os.close(self._read)
        os.close(self._write)


class Provider:
    """A data provider: register tables and tasks with the decorators, then call run().

    `threads` is the number of workers that run handlers; `grace` the seconds a stop waits
    for running handlers and periodic functions before it abandons them.
    """

    def __init__(self, threads: int = 4, grace: float = 5.0) -> None:
        if threads < 1:
            raise ValueError("threads must be at least 1")
        self.threads = threads
        self.grace = grace
        self._tables: Dict[str, _Table] = {}
        self._tasks: Dict[str, Callable[[Task], TaskResult]] = {}
        self._periodic: List[Tuple[float, Callable[[], Any]]] = []
        self._gate = _Gate()
        self._filters: Dict[str, Tuple[Dict[str, str], list]] = {}
        self._filters_lock = threading.Lock()
        self._connection: Optional[Connection] = None
        self._waker: Optional[_Waker] = None
        self._status_lock = threading.Lock()
        self._status: Optional[int] = None
        self._stopping = threading.Event()
        self._serving = threading.Event()  # set from the registration until the stop begins
        self._running = False

    # Registration by decorators -------------------------------------------------------------

    def table(
        self, group: str, version: int = 1, columns: Optional[Sequence[str]] = None
    ) -> Callable[[Callable], Callable]:
        """Registers the decorated function as the handler of attribute group `group`. It gets
        a TableRequest and returns (or yields) the rows; with `columns`, every row must have
        that many values."""

        def register(handler: Callable) -> Callable:
            self._tables[group] = _Table(
                group, version, list(columns) if columns is not None else None, handler
            )
            return handler

        return register

    def task(self, name: str) -> Callable[[Callable], Callable]:
        """Registers the decorated function for tasks whose first word is `name`. It gets a
        Task and returns a return code, (code, output lines), or None for 0."""

        def register(handler: Callable) -> Callable:
            self._tasks[name] = handler
            return handler

        return register

    def every(self, seconds: float) -> Callable[[Callable], Callable]:
        """Runs the decorated function (no arguments) on its own thread once the provider is
        registered and then every `seconds`, until the provider stops."""
        if seconds <= 0:
            raise ValueError("seconds must be above 0")

        def register(function: Callable) -> Callable:
            self._periodic.append((float(seconds), function))
            return function

        return register

    # Calls from any thread while running ----------------------------------------------------

    def event(self, group: str, row: Sequence[Value], subnode: Optional[str] = None) -> None:
        """Pushes one row of a registered table to the agent. Raises Error when the provider
        is not running or the library refuses it, ValueError for a row of the wrong length."""
        table = self._tables.get(group)
        width = len(table.columns) if table is not None and table.columns is not None else None
        try:
            values = _row_values(row, width)
        except _BadRow as bad:
            raise ValueError(str(bad)) from None
        connection = self._connection
        if connection is None:
            raise Error(CP_ERR_STATE, "the provider is not running")
        self._gate.call(connection.send_event, group, values, subnode)

    def event_error(self, group: str, code: int, subnode: Optional[str] = None) -> None:
        """Pushes an error event for a registered table."""
        connection = self._connection
        if connection is None:
            raise Error(CP_ERR_STATE, "the provider is not running")
        self._gate.call(connection.send_event_error, group, code, subnode)

    def wait_serving(self, timeout: Optional[float] = None) -> bool:
        """Waits until run() has registered and serves requests (events may be sent from
        then on); False when the timeout passed first."""
        return self._serving.wait(timeout)

    def stop(self, status: int = EXIT_SHUTDOWN) -> None:
        """Asks a running provider to stop; run() then returns `status` (the first stop's)."""
        self._request_stop(status)

    # Running --------------------------------------------------------------------------------

    def run(self, port: Optional[int] = None) -> int:
        """Connects (to `port`, else CP_PORT), registers, serves until the agent's shutdown, a
        lost agent, SIGINT/SIGTERM (when called in the main thread) or stop(); returns the
        exit status (EXIT_* above, or 128 + signal number)."""
        if _schema.asked(sys.argv):  # `my_provider.py --schema`: print, do not connect
            return _schema.print_schema(self._tables)
        if self._running:
            raise RuntimeError("the provider is running already")
        self._running = True
        self._status = None
        self._stopping.clear()
        self._waker = _Waker()
        # Before the agent can see the provider: a stop asked for from then on is a clean one.
        restore = self._install_signals()
        try:
            connection = self._open(port)
            if connection is None:
                return EXIT_NO_AGENT
            return self._serve(connection)
        finally:
            for signum, previous in restore:
                signal.signal(signum, previous)
            self._waker.close()
            self._waker = None
            self._running = False

    def _open(self, port: Optional[int]) -> Optional[Connection]:
        try:
            connection = Connection(port=port, multithreaded=True)
        except Error as error:
            log.error("cannot connect to the agent: %s", error)
            return None
        try:
            for table in self._tables.values():
                connection.register(table.name, table.version)
        except Error as error:
            log.error("cannot register with the agent: %s", error)
            connection.close()
            return None
        return connection

    def _serve(self, connection: Connection) -> int:
        # Open for events before the agent learns of the provider: a caller that saw the
        # registration may push one at once.
        self._connection = connection
        self._gate.open()
        try:
            connection.registration_complete()
        except Error as error:
            log.error("cannot register with the agent: %s", error)
            self._gate.close(self.grace)
            self._connection = None
            connection.close()
            return EXIT_NO_AGENT
        jobs: "queue.Queue[Optional[Request]]" = queue.Queue()
        workers = [
            self._thread(f"cpci-worker-{i + 1}", self._work, jobs) for i in range(self.threads)
        ]
        periodic = [
            self._thread(f"cpci-every-{i + 1}", self._repeat, seconds, function)
            for i, (seconds, function) in enumerate(self._periodic)
        ]
        waiter = self._thread("cpci-wait", self._receive, connection, jobs)
        self._serving.set()
        try:
            while self._status is None:
                assert self._waker is not None
                self._waker.sleep()
        finally:
            self._shut_down(connection, jobs, workers + periodic, waiter)
        assert self._status is not None
        return self._status

    def _thread(self, name: str, target: Callable, *args: Any) -> threading.Thread:
        # Daemon threads: a handler abandoned after the grace must not keep the process alive.
        thread = threading.Thread(target=target, args=args, name=name, daemon=True)
        thread.start()
        return thread

    def _install_signals(self) -> List[Tuple[int, Any]]:
        if threading.current_thread() is not threading.main_thread():
            return []
        restore = []
        for signum in (signal.SIGINT, signal.SIGTERM):
            restore.append((signum, signal.signal(signum, self._on_signal)))
        return restore

    def _on_signal(self, signum: int, frame: Any) -> None:
        # Runs in the main thread between two bytecodes: take no lock that it might hold.
        if self._status is None:
            self._status = 128 + signum
        if self._waker is not None:
            self._waker.wake()

    def _request_stop(self, status: int) -> None:
        with self._status_lock:
            if self._status is None:
                self._status = status
        waker = self._waker
        if waker is not None:
            waker.wake()

    def _shut_down(
        self,
        connection: Connection,
        jobs: "queue.Queue[Optional[Request]]",
        threads: List[threading.Thread],
        waiter: threading.Thread,
    ) -> None:
        self._serving.clear()
        self._stopping.set()
        for _ in range(self.threads):
            jobs.put(None)
        deadline = time.monotonic() + self.grace
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        left = [t.name for t in threads if t.is_alive()]
        if left:
            log.warning("stopping: abandoned after %.1f s: %s", self.grace, ", ".join(left))
        if not self._gate.close(max(0.0, deadline - time.monotonic()) + 1.0):
            # A library call is still running (a write the agent does not read): closing now
            # would pull the connection from under it. The process is ending anyway.
            log.warning("stopping: a call into libcpci does not return; not closing")
            self._connection = None
            return
        connection.close()  # wakes the waiting thread with a shutdown
        waiter.join()
        self._connection = None

    # The waiting thread ---------------------------------------------------------------------

    def _receive(self, connection: Connection, jobs: "queue.Queue[Optional[Request]]") -> None:
        while True:
            try:
                request = connection.wait()
            except Error as error:
                log.error("waiting for requests: %s", error)
                self._request_stop(EXIT_NO_AGENT)
                return
            kind = request.type
            if kind == CP_SHUTDOWN:
                lost = connection.shutdown_reason() == CP_SHUTDOWN_REASON_LOST
                self._request_stop(EXIT_LOST_AGENT if lost else EXIT_SHUTDOWN)
                return
            if kind in (CP_COLLECTDATA, CP_TASKREQUEST):
                if self._stopping.is_set():
                    self._refuse(connection, request)
                else:
                    jobs.put(request)
            elif kind == CP_REQUESTSTARTED and request.group is not None:
                filters = {name: value for name, value, _, _ in request.filters}
                with self._filters_lock:
                    self._filters[request.group] = (filters, list(request.filters))
            elif kind == CP_REQUESTSTOPPED and request.group is not None:
                with self._filters_lock:
                    self._filters.pop(request.group, None)
            elif kind == CP_DATARESPONSE:
                log.debug("ignoring a data response for %s", request.response_group)

    def _refuse(self, connection: Connection, request: Request) -> None:
        try:
            if request.type == CP_TASKREQUEST:
                self._gate.call(
                    connection.send_task_result, request.id, ERROR_STOPPING, ["stopping"]
                )
            else:
                self._gate.call(connection.send_error, request.id, ERROR_STOPPING)
        except Error as error:
            log.debug("not answered while stopping: %s", error)

    # Workers --------------------------------------------------------------------------------

    def _work(self, jobs: "queue.Queue[Optional[Request]]") -> None:
        connection = self._connection
        assert connection is not None
        while True:
            request = jobs.get()
            if request is None:
                return
            if self._stopping.is_set():
                self._refuse(connection, request)
            elif request.type == CP_COLLECTDATA:
                self._answer_table(connection, request)
            else:
                self._answer_task(connection, request)

    def _answer_table(self, connection: Connection, request: Request) -> None:
        group = request.group or ""
        table = self._tables[group]
        with self._filters_lock:
            filters, items = self._filters.get(group, ({}, []))
        view = TableRequest(group, request.id or "", dict(filters), list(items), request.subnode)
        width = len(table.columns) if table.columns is not None else None
        try:
            texts, counts = _answer_texts(table.handler(view), width)
            self._gate.call(connection._send_texts, view.id, texts, counts)
            return
        except ErrorResponse as answer:
            code = answer.code
        except _BadRow as bad:
            log.error("table %s, request %s: %s; answered with error %d", group, view.id, bad,
                      ERROR_BAD_ROW)
            code = ERROR_BAD_ROW
        except Error as error:
            log.error("table %s, request %s: %s", group, view.id, error)
            code = ERROR_HANDLER_FAILED
        except Exception:
            log.exception("table %s, request %s: the handler failed; answered with error %d",
                          group, view.id, ERROR_HANDLER_FAILED)
            code = ERROR_HANDLER_FAILED
        try:
            self._gate.call(connection.send_error, view.id, code)
        except Error as error:
            log.error("table %s, request %s: the error answer failed: %s", group, view.id, error)

    def _answer_task(self, connection: Connection, request: Request) -> None:
        text = request.task or ""
        words = text.split()
        name = words[0] if words else ""
        task = Task(text, name, words[1:], request.user, request.id or "")
        handler = self._tasks.get(name)
        try:
            if handler is None:
                rc, output = ERROR_UNKNOWN_TASK, [f"unknown task: {name}"]
            else:
                rc, output = self._task_result(handler(task))
        except Exception as failure:
            log.exception("task %r: the handler failed; answered with rc %d", text,
                          ERROR_HANDLER_FAILED)
            rc, output = ERROR_HANDLER_FAILED, [f"{type(failure).__name__}: {failure}"]
        try:
            self._gate.call(connection.send_task_result, task.id, rc, output)
        except Error as error:
            log.error("task %r: the answer failed: %s", text, error)

    @staticmethod
    def _task_result(result: TaskResult) -> Tuple[int, List[Any]]:
        if result is None:
            return 0, []
        if isinstance(result, int):
            return result, []
        rc, lines = result
        return int(rc), [line if isinstance(line, (str, bytes)) else str(line) for line in lines]

    # Periodic functions ---------------------------------------------------------------------

    def _repeat(self, seconds: float, function: Callable[[], Any]) -> None:
        while not self._stopping.is_set():
            try:
                function()
            except Exception:
                log.exception("periodic function %s failed",
                              getattr(function, "__name__", function))
            if self._stopping.wait(seconds):
                return
