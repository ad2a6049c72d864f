"""A small agent in pure Python, for unit tests of providers (pytest or unittest).

    with Agent() as agent:
        agent.start(provider)                  # provider.run() on a thread, connected here
        assert agent.collect("Disks", MOUNT="/") == [["/", "100", "40"]]
        assert agent.task("flush") == (0, ["flushed"])
        agent.shutdown()                       # the provider's exit status

It listens on a free port of 127.0.0.1 (agent.port; agent.env holds CP_PORT for a provider
started as a separate process), accepts the provider's connection and speaks the agent's
side of the protocol. It needs neither libcpci nor the real agent: a provider in any
language can be tested with it.

Waits end after `timeout` seconds with TimeoutError; they are guards against a hung
provider, not measurements, so the default is generous.
"""

from __future__ import annotations

import socket
import threading
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from .provider import ErrorResponse

__all__ = ["Agent", "Event", "Registration", "ErrorResponse", "escape"]

_ESCAPES = {
    "&": "&amp;",
    "<": "&lt;",
    ">": "&gt;",
    '"': "&quot;",
    "'": "&apos;",
    "\n": "&#10;",
    "\t": "&#9;",
    "\r": "&#13;",
}


def escape(text: str) -> str:
    """`text` as XML attribute text; line feeds too, since a raw one could end a message.
    A NUL ends the text, as it ends a C string on the provider's side."""
    return "".join(_ESCAPES.get(c, c) for c in text.split("\0", 1)[0])


@dataclass
class Registration:
    """The provider's registration: group name -> version, and its threading declaration."""

    groups: Dict[str, int]
    threaded: bool
    protocol: str


@dataclass
class Event:
    """A row (`values`) or an error code (`error`) the provider pushed for a group."""

    group: str
    values: Optional[List[str]] = None
    error: Optional[int] = None
    subnode: Optional[str] = None


@dataclass
class _Answer:
    rows: List[List[str]] = field(default_factory=list)
    error: Optional[int] = None
    rc: Optional[int] = None
    output: List[str] = field(default_factory=list)


def _rows(parent: ElementTree.Element) -> List[List[str]]:
    return [[a.get("v", "") for a in row.iter("a")] for row in parent.iter("in")]


class Agent:
    """The agent's side of one provider connection. See the module's text."""

    def __init__(self, timeout: float = 30.0) -> None:
        self.timeout = timeout
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port: int = self._listener.getsockname()[1]
        self._cond = threading.Condition()
        self._conn: Optional[socket.socket] = None
        self._closed = False  # the provider's side of the connection has ended
        self._registration: Optional[Registration] = None
        self._answers: Dict[str, _Answer] = {}
        self._events: List[Event] = []
        self._requests: List[ElementTree.Element] = []  # data requests the provider sent
        self._unreadable: List[bytes] = []
        self._next_id = 1
        self._started_ids: Dict[str, int] = {}
        self._next_started = 1
        self._send_lock = threading.Lock()
        self._provider_thread: Optional[threading.Thread] = None
        self._provider_status: Optional[int] = None
        self._reader = threading.Thread(target=self._read, name="cpci-test-agent", daemon=True)
        self._reader.start()

    @property
    def env(self) -> Dict[str, str]:
        """The environment entry a provider process needs: {"CP_PORT": "<port>"}."""
        return {"CP_PORT": str(self.port)}

    def __enter__(self) -> "Agent":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # The provider -----------------------------------------------------------------------

    def start(self, provider: Any) -> Registration:
        """Runs provider.run(port) on a thread of its own and waits for its registration and,
        for a cpci.Provider, until it serves (so that it may send events at once)."""

        def run() -> None:
            self._provider_status = provider.run(port=self.port)

        self._provider_thread = threading.Thread(target=run, name="cpci-test-provider")
        self._provider_thread.start()
        registration = self.wait_for_registration()
        wait_serving = getattr(provider, "wait_serving", None)
        if wait_serving is not None and not wait_serving(self.timeout):
            raise TimeoutError(f"the provider did not start serving within {self.timeout} s")
        return registration

    def wait_for_registration(self) -> Registration:
        """Waits for the provider to connect and register."""
        with self._cond:
            self._wait(lambda: self._registration is not None or self._closed, "a registration")
            if self._registration is None:
                raise ConnectionError("the provider closed the connection without registering")
            return self._registration

    @property
    def registration(self) -> Optional[Registration]:
        return self._registration

    # Requests ---------------------------------------------------------------------------

    def start_notice(self, group: str, **filters: Any) -> None:
        """Sends a start notice for `group` carrying the filter items NAME=value."""
        with self._cond:
            started = self._next_started
            self._next_started += 1
            self._started_ids[group] = started
        items = "".join(
            f'<requestInfo name="{escape(name)}" value="{escape(str(value))}"/>'
            for name, value in filters.items()
        )
        self.send(f'<startRequestInfo requestStartedID="{started}" ag="{escape(group)}">'
                  f"{items}</startRequestInfo>")

    def stop_notice(self, group: str, shutting_down: bool = False) -> None:
        """Sends a stop notice for `group`."""
        started = self._started_ids.get(group, 0)
        flag = "true" if shutting_down else "false"
        self.send(f'<stopRequestInfo requestStartedID="{started}" ag="{escape(group)}" '
                  f'shuttingDown="{flag}"/>')

    def collect(self, group: str, **filters: Any) -> List[List[str]]:
        """Asks for the rows of `group` and returns them as lists of texts. With filters, a
        start notice carrying them goes first. An error answer raises ErrorResponse."""
        if filters:
            self.start_notice(group, **filters)
        request_id = self._new_id()
        started = self._started_ids.get(group)
        started_attribute = f' requestStartedID="{started}"' if started is not None else ""
        self.send(f'<dataRequest id="{request_id}"{started_attribute}>'
                  f'<attrGroup name="{escape(group)}"/></dataRequest>')
        answer = self._answer(request_id)
        if answer.error is not None:
            raise ErrorResponse(answer.error, f"{group}: error response with code {answer.error}")
        return answer.rows

    def task(self, text: str, user: Optional[str] = None) -> Tuple[int, List[str]]:
        """Sends a task request; returns its return code and output lines."""
        request_id = self._new_id()
        user_attribute = f' user="{escape(user)}"' if user is not None else ""
        self.send(f'<taskRequest id="{request_id}"><task command="{escape(text)}"'
                  f"{user_attribute}/></taskRequest>")
        answer = self._answer(request_id)
        return answer.rc if answer.rc is not None else 0, answer.output

    def events(self, count: int = 0) -> List[Event]:
        """The events received so far, after waiting until there are at least `count`."""
        with self._cond:
            self._wait(lambda: len(self._events) >= count, f"{count} events")
            return list(self._events)

    def requests(self) -> List[Dict[str, Any]]:
        """The data requests the provider sent (each was answered with no rows)."""
        with self._cond:
            found = []
            for request in self._requests:
                group = request.find("attrGroup")
                found.append({"id": request.get("id"),
                              "group": group.get("name") if group is not None else None,
                              "subnode": request.get("subnode")})
            return found

    def send(self, message: str) -> None:
        """Sends one message (a newline is added). Waits for the provider's connection."""
        with self._cond:
            self._wait(lambda: self._conn is not None or self._closed, "the provider's connection")
            connection = self._conn
        if connection is None:
            raise ConnectionError("the provider is not connected")
        with self._send_lock:
            connection.sendall(message.encode("utf-8") + b"\n")

    # The end ----------------------------------------------------------------------------

    def shutdown(self) -> Optional[int]:
        """Sends a shutdown and waits for the provider to close the connection; returns the
        provider's exit status when start() ran it, else None."""
        self.send("<shutdown/>")
        return self.wait_for_close()

    def disconnect(self) -> Optional[int]:
        """Closes the connection without a shutdown, as a lost agent would; returns as
        shutdown() does."""
        with self._cond:
            connection = self._conn
        if connection is not None:
            connection.shutdown(socket.SHUT_RDWR)
        return self.wait_for_close()

    def wait_for_close(self) -> Optional[int]:
        """Waits until the provider has closed the connection (and, when start() ran it, until
        run() has returned); returns its exit status or None."""
        with self._cond:
            self._wait(lambda: self._closed, "the provider to close the connection")
        if self._provider_thread is not None:
            self._provider_thread.join(self.timeout)
            if self._provider_thread.is_alive():
                raise TimeoutError("the provider's run() did not return")
        return self._provider_status

    def close(self) -> None:
        """Shuts a connected provider down and closes every socket."""
        with self._cond:
            connected = self._conn is not None and not self._closed
        if connected:
            try:
                self.shutdown()
            except (OSError, TimeoutError):
                pass
        self._listener.close()
        with self._cond:
            if self._conn is not None:
                self._conn.close()
            self._closed = True
            self._cond.notify_all()
        self._reader.join(self.timeout)
        if self._provider_thread is not None:
            self._provider_thread.join(self.timeout)

    @property
    def unreadable(self) -> List[bytes]:
        """Messages from the provider that were not well-formed XML."""
        return list(self._unreadable)

    # Inside -----------------------------------------------------------------------------

    def _wait(self, ready: Any, what: str) -> None:
        if not self._cond.wait_for(ready, self.timeout):
            raise TimeoutError(f"no {what} within {self.timeout} s")

    def _new_id(self) -> str:
        with self._cond:
            request_id = str(self._next_id)
            self._next_id += 1
            return request_id

    def _answer(self, request_id: str) -> _Answer:
        with self._cond:
            self._wait(lambda: request_id in self._answers or self._closed,
                       f"answer to request {request_id}")
            if request_id not in self._answers:
                raise ConnectionError(f"the provider closed the connection before answering "
                                      f"request {request_id}")
            return self._answers.pop(request_id)

    def _read(self) -> None:
        try:
            connection, _ = self._listener.accept()
        except OSError:
            return  # closed before a provider came
        with self._cond:
            self._conn = connection
            self._cond.notify_all()
        pending = b""
        while True:
            try:
                chunk = connection.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk.replace(b"\0", b"")
            while True:
                end = pending.find(b">\n")
                if end < 0:
                    break
                self._take(pending[: end + 1])
                pending = pending[end + 2:]
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _take(self, message: bytes) -> None:
        try:
            root = ElementTree.fromstring(message)
        except ElementTree.ParseError:
            with self._cond:
                self._unreadable.append(message)
                self._cond.notify_all()
            return
        reply = None
        with self._cond:
            if root.tag == "cpciRegister":
                groups = {g.get("name", ""): int(g.get("ver", "0")) for g in root.iter("attrGroup")}
                self._registration = Registration(groups, root.get("threaded") == "1",
                                                  root.get("ver", ""))
            elif root.tag == "dataResponse":
                group = root.find("attrGroup")
                error = group.find("error") if group is not None else None
                answer = _Answer(rows=_rows(root))
                if error is not None:
                    answer.error = int(error.get("rc", "0"))
                self._answers[root.get("id", "")] = answer
            elif root.tag == "taskResponse":
                output = [o.get("value", "") for o in root.iter("output")]
                self._answers[root.get("id", "")] = _Answer(rc=int(root.get("rc", "0")),
                                                            output=output)
            elif root.tag == "pureEvent":
                group = root.find("attrGroup")
                error = group.find("error") if group is not None else None
                rows = _rows(root)
                self._events.append(Event(
                    group=group.get("name", "") if group is not None else "",
                    values=rows[0] if rows else None,
                    error=int(error.get("rc", "0")) if error is not None else None,
                    subnode=root.get("subnode"),
                ))
            elif root.tag == "dataRequest":
                self._requests.append(root)
                group = root.find("attrGroup")
                name = group.get("name", "") if group is not None else ""
                reply = (f'<dataResponse id="{escape(root.get("id", ""))}">'
                         f'<attrGroup name="{escape(name)}"></attrGroup></dataResponse>')
            else:
                self._unreadable.append(message)
            self._cond.notify_all()
        if reply is not None:
            self.send(reply)
