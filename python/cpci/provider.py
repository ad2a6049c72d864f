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
import re
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import (Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, TypeVar,
                    Union)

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
    _c_int,
    _text,
)
from . import _packed
from ._values import safe_text, safe_texts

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
    """Raised by a table handler to answer with error code `code` instead of rows; `message`
    goes to the log (level INFO), not on the wire. cpci.testing.Agent.collect raises it for an
    error answer, with the handler's message and, in `exception`, what the handler raised
    (when the agent ran the provider itself)."""

    def __init__(self, code: int, message: str = "",
                 exception: Optional[BaseException] = None) -> None:
        self.code = int(code)
        self.message = str(message)
        self.exception = exception
        super().__init__(self.message or f"error response with code {self.code}")


@dataclass
class TableRequest:
    """A data request as a table handler sees it."""

    group: str
    id: str
    #: NAME -> value of the start notice the request refers to (empty without one)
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

TableHandler = TypeVar("TableHandler", bound=Callable[[TableRequest], Any])
TaskHandler = TypeVar("TaskHandler", bound=Callable[[Task], Any])
Periodic = TypeVar("Periodic", bound=Callable[[], Any])

# A group name is sent as it is, not escaped: the name must be valid attribute text for every
# message that carries it. The same rule as cpci-exec's.
_GROUP_NAME = re.compile(r"[A-Za-z0-9_.\-]{1,128}")
# Task words are separated by blanks and tabs, as cpci-exec separates them.
_TASK_BLANKS = re.compile(r"[ \t]+")
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1


def _task_words(text: str) -> List[str]:
    return [word for word in _TASK_BLANKS.split(text) if word]


@dataclass
class _Table:
    name: str
    version: int
    columns: Optional[List[str]]
    #: None for a group that only has events: its data requests are answered with no rows
    handler: Optional[Callable[[TableRequest], Optional[Iterable[Sequence[Value]]]]]


class _BadRow(ValueError):
    pass


class _BadCode(ValueError):
    pass


def _code(value: Any, what: str) -> int:
    """A handler's error code or return code as a C int; _BadCode for anything else."""
    if isinstance(value, bool) or not isinstance(value, int):
        try:
            value = int(value)
        except (TypeError, ValueError):
            raise _BadCode(f"{what} {value!r} is not an integer") from None
    if not _INT_MIN <= value <= _INT_MAX:
        raise _BadCode(f"{what} {value} is outside the range of a C int")
    return value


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


def _answer_texts(rows: Any, width: Optional[int]) -> Tuple[List[str], List[int]]:
    """The values of all rows of an answer as one list of texts, and each row's count.

    Rows that are all tuples or lists are turned to text a column at a time, by one built-in
    call per column where its values allow (_packed.column_texts), which costs a fraction of
    converting row by row; other rows go row by row. Raises _BadRow for a row that is no sequence or has another number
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
        return _packed.column_texts(rows, expected), counts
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

    #: The most start notices kept at a time; an agent that never stops its requests would
    #: otherwise grow the table without bound. The oldest goes first.
    MAX_START_NOTICES = 4096

    def __init__(self, threads: int = 4, grace: float = 5.0) -> None:
        if threads < 1:
            raise ValueError("threads must be at least 1")
        self.threads = threads
        self.grace = grace
        self._tables: Dict[str, _Table] = {}
        self._tasks: Dict[str, Callable[[Task], TaskResult]] = {}
        self._periodic: List[Tuple[float, Callable[[], Any]]] = []
        self._gate = _Gate()
        # requestStartedID -> the notice's filters as a dict and as items
        self._filters: Dict[str, Tuple[Dict[str, str], list]] = {}
        self._filters_lock = threading.Lock()
        self._connection: Optional[Connection] = None
        self._waker: Optional[_Waker] = None
        self._status_lock = threading.Lock()
        self._status: Optional[int] = None
        self._stopping = threading.Event()
        # Held while the waiting thread hands a request over and while a stop begins, so that
        # no request can slip into the queue after the stop has emptied it.
        self._intake_lock = threading.Lock()
        self._serving = threading.Event()  # set from the registration until the stop begins
        self._running = False
        # Told of each request a handler failed, before its answer goes out: (request id,
        # what the handler raised). cpci.testing.Agent listens here.
        self._failure_listener: Optional[Callable[[str, BaseException], None]] = None

    # Registration by decorators -------------------------------------------------------------

    def _check_group(self, group: str, version: int) -> int:
        """The version as an int, once the group may be added; ValueError otherwise."""
        if not isinstance(group, str) or not _GROUP_NAME.fullmatch(group):
            raise ValueError(f"invalid group name {group!r}: a group name is 1 to 128 letters, "
                             "digits, _, - or .")
        if group in self._tables:
            raise ValueError(f"group {group!r} is registered already")
        try:
            return _code(version, "version")
        except _BadCode as bad:
            raise ValueError(str(bad)) from None

    def _add_group(self, group: str, version: int, columns: Optional[Sequence[str]],
                   handler: Optional[Callable]) -> None:
        self._tables[group] = _Table(
            group, self._check_group(group, version),
            list(columns) if columns is not None else None, handler
        )

    def table(
        self, group: str, version: int = 1, columns: Optional[Sequence[str]] = None
    ) -> Callable[[TableHandler], TableHandler]:
        """Registers the decorated function as the handler of attribute group `group`. It gets
        a TableRequest and returns (or yields) the rows; with `columns`, every row must have
        that many values. Raises ValueError for a group registered already or an invalid
        name (1 to 128 letters, digits, _, - or .)."""
        self._check_group(group, version)

        def register(handler: TableHandler) -> TableHandler:
            self._add_group(group, version, columns, handler)
            return handler

        return register

    def event_group(
        self, group: str, version: int = 1, columns: Optional[Sequence[str]] = None
    ) -> None:
        """Registers a group that only has events (a data request for it gets no rows); the
        same checks as table()."""
        self._add_group(group, version, columns, None)

    def task(self, name: str) -> Callable[[TaskHandler], TaskHandler]:
        """Registers the decorated function for tasks whose first word is `name`. It gets a
        Task and returns a return code, (code, output lines), or None for 0. Raises
        ValueError for a name registered already, or one that is not a single word."""
        if not isinstance(name, str) or _task_words(name) != [name]:
            raise ValueError(f"invalid task name {name!r}: a task name is one word, without "
                             "blanks or tabs")
        if name in self._tasks:
            raise ValueError(f"task {name!r} is registered already")

        def register(handler: TaskHandler) -> TaskHandler:
            if name in self._tasks:
                raise ValueError(f"task {name!r} is registered already")
            self._tasks[name] = handler
            return handler

        return register

    def every(self, seconds: float) -> Callable[[Periodic], Periodic]:
        """Runs the decorated function (no arguments) on its own thread once the provider is
        registered and then every `seconds`, until the provider stops."""
        if seconds <= 0:
            raise ValueError("seconds must be above 0")

        def register(function: Periodic) -> Periodic:
            self._periodic.append((float(seconds), function))
            return function

        return register

    # Calls from any thread while running ----------------------------------------------------

    def event(self, group: str, row: Sequence[Value], subnode: Optional[str] = None) -> None:
        """Pushes one row of a registered group to the agent. Raises Error when the provider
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
        self._gate.call(connection.send_event, group, [safe_text(v) for v in values],
                        None if subnode is None else safe_text(_text(subnode)))

    def event_error(self, group: str, code: int, subnode: Optional[str] = None) -> None:
        """Pushes an error event for a registered group. Raises ValueError for a code outside
        the range of a C int."""
        connection = self._connection
        if connection is None:
            raise Error(CP_ERR_STATE, "the provider is not running")
        self._gate.call(connection.send_event_error, group, code,
                        None if subnode is None else safe_text(_text(subnode)))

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
        with self._filters_lock:
            self._filters.clear()  # a start notice belongs to the session that sent it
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
        with self._intake_lock:
            self._stopping.set()
        # Whatever waits for a worker is refused now: with every worker busy past the grace,
        # nobody else would ever answer it.
        while True:
            try:
                waiting = jobs.get_nowait()
            except queue.Empty:
                break
            if waiting is not None:
                self._refuse(connection, waiting)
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
                with self._intake_lock:
                    stopping = self._stopping.is_set()
                    if not stopping:
                        jobs.put(request)
                if stopping:
                    self._refuse(connection, request)
            elif kind == CP_REQUESTSTARTED and request.request_started_id is not None:
                filters = {name: value for name, value, _, _ in request.filters}
                with self._filters_lock:
                    self._filters.pop(request.request_started_id, None)  # to the end
                    self._filters[request.request_started_id] = (filters, list(request.filters))
                    while len(self._filters) > self.MAX_START_NOTICES:
                        oldest = next(iter(self._filters))
                        log.warning("more than %d start notices without a stop: forgetting %s",
                                    self.MAX_START_NOTICES, oldest)
                        del self._filters[oldest]
            elif kind == CP_REQUESTSTOPPED and request.request_started_id is not None:
                with self._filters_lock:
                    self._filters.pop(request.request_started_id, None)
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
        except Exception as error:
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

    def _failed(self, request_id: str, failure: BaseException) -> None:
        """After a handler failed: tells the listener, and stops the provider as a
        KeyboardInterrupt or SystemExit means (once the request has its answer)."""
        listener = self._failure_listener
        if isinstance(failure, (_BadRow, _BadCode)):
            failure = ValueError(str(failure))  # the framework's own check: no private class
        if listener is not None:
            try:
                listener(request_id, failure)
            except Exception:
                log.exception("the failure listener failed")

    def _exit_meant(self, failure: BaseException) -> None:
        if isinstance(failure, KeyboardInterrupt):
            log.warning("a handler raised KeyboardInterrupt: stopping as for SIGINT")
            self._request_stop(128 + signal.SIGINT)
        elif isinstance(failure, SystemExit):
            code = failure.code
            status = 0 if code is None else code if isinstance(code, int) else 1
            log.warning("a handler raised SystemExit(%r): stopping with status %d", code, status)
            self._request_stop(status)

    def _answer_table(self, connection: Connection, request: Request) -> None:
        group = request.group or ""
        table = self._tables[group]
        with self._filters_lock:
            filters, items = self._filters.get(request.request_started_id or "", ({}, []))
        view = TableRequest(group, request.id or "", dict(filters), list(items), request.subnode)
        width = len(table.columns) if table.columns is not None else None
        failure: Optional[BaseException] = None
        try:
            rows = table.handler(view) if table.handler is not None else None
            texts, counts = _answer_texts(rows, width)
            texts = safe_texts(texts)
            self._gate.call(_packed.send_texts, connection, view.id, texts, counts)
            return
        except ErrorResponse as answer:
            failure = answer
            try:
                code = _code(answer.code, "error code")
                if answer.message:
                    log.info("table %s, request %s: error %d: %s", group, view.id, code,
                             answer.message)
            except _BadCode as bad:
                log.error("table %s, request %s: %s; answered with error %d", group, view.id,
                          bad, ERROR_HANDLER_FAILED)
                failure = bad
                code = ERROR_HANDLER_FAILED
        except _BadRow as bad:
            log.error("table %s, request %s: %s; answered with error %d", group, view.id, bad,
                      ERROR_BAD_ROW)
            failure = bad
            code = ERROR_BAD_ROW
        except Error as error:
            log.error("table %s, request %s: %s", group, view.id, error)
            code = ERROR_HANDLER_FAILED
        except BaseException as caught:  # whatever it is, the request gets its answer
            log.error("table %s, request %s: the handler failed; answered with error %d",
                      group, view.id, ERROR_HANDLER_FAILED, exc_info=caught)
            failure = caught
            code = ERROR_HANDLER_FAILED
        if failure is not None:
            self._failed(view.id, failure)
        try:
            self._gate.call(connection.send_error, view.id, code)
        except Exception as error:  # the worker lives on whatever the library call does
            log.error("table %s, request %s: the error answer failed: %s", group, view.id, error)
        if failure is not None:
            self._exit_meant(failure)

    def _answer_task(self, connection: Connection, request: Request) -> None:
        text = request.task or ""
        words = _task_words(text)
        name = words[0] if words else ""
        task = Task(text, name, words[1:], request.user, request.id or "")
        handler = self._tasks.get(name)
        failure: Optional[BaseException] = None
        try:
            if handler is None:
                rc, output = ERROR_UNKNOWN_TASK, [f"unknown task: {name}"]
            else:
                rc, output = self._task_result(handler(task))
        except BaseException as caught:  # whatever it is, the request gets its answer
            log.error("task %r: the handler failed; answered with rc %d", text,
                      ERROR_HANDLER_FAILED, exc_info=caught)
            failure = caught
            own = isinstance(caught, (_BadCode, _BadRow))  # the framework's own check
            kind = "ValueError" if own else type(caught).__name__
            rc, output = ERROR_HANDLER_FAILED, [f"{kind}: {caught}"]
        if failure is not None:
            self._failed(task.id, failure)
        try:
            self._gate.call(connection.send_task_result, task.id, rc,
                            [safe_text(line) for line in output])
        except Exception as error:  # the worker lives on whatever the library call does
            log.error("task %r: the answer failed: %s", text, error)
        if failure is not None:
            self._exit_meant(failure)

    @staticmethod
    def _task_result(result: TaskResult) -> Tuple[int, List[str]]:
        if result is None:
            return 0, []
        if isinstance(result, int):
            return _code(result, "return code"), []
        rc, lines = result
        return _code(rc, "return code"), [_text(line) for line in lines]

    # Periodic functions ---------------------------------------------------------------------

    def _repeat(self, seconds: float, function: Callable[[], Any]) -> None:
        while not self._stopping.is_set():
            try:
                function()
            except BaseException as failure:  # the thread lives on whatever the function does
                log.error("periodic function %s failed",
                          getattr(function, "__name__", function), exc_info=failure)
                if isinstance(failure, (KeyboardInterrupt, SystemExit)):
                    self._exit_meant(failure)
                    return
            if self._stopping.wait(seconds):
                return
