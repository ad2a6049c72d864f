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
provider, not measurements, so the default is generous. They end at once when the answer can
no longer come: with the provider's own exception when the provider that start() runs has
failed, with ProtocolError when the provider sent a message the agent cannot read, with
ConnectionError when the connection is gone.
"""

from __future__ import annotations

import re
import socket
import threading
import time
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

from .provider import ErrorResponse

__all__ = ["Agent", "Event", "Registration", "ErrorResponse", "ProtocolError", "escape"]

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


class ProtocolError(Exception):
    """The provider sent a message that the agent cannot read; `message` holds its bytes."""

    def __init__(self, reason: str, message: bytes) -> None:
        self.reason = reason
        self.message = message
        shown = message if len(message) <= 300 else message[:300] + b"..."
        super().__init__(f"protocol error: {reason}: {shown!r}")


# What the agent reads: well-formed XML in UTF-8 without a document type (so no entity of the
# provider's own, and no entity expansion), without a control character other than the tab,
# the line feed and the carriage return, raw or as a reference, and with references only to
# ASCII characters. cpci-agent reads by the same rule.
_CONTROL = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\ufffe\uffff]")
_REFERENCE = re.compile("&#(x[0-9A-Fa-f]+|[0-9]+);")


def _unreadable_reason(message: bytes) -> Optional[str]:
    """Why `message` breaks the rule above, or None (well-formedness is expat's to check)."""
    try:
        text = message.decode("utf-8")
    except UnicodeDecodeError as error:
        return f"not UTF-8 (byte {error.start})"
    bad = _CONTROL.search(text)
    if bad is not None:
        at = len(text[: bad.start()].encode("utf-8"))
        return f"control character U+{ord(bad.group()):04X} at byte {at}"
    if "<!" in text:
        return "a document type, comment or CDATA section"
    for reference in _REFERENCE.finditer(text):
        digits = reference.group(1)
        number = int(digits[1:], 16) if digits[0] == "x" else int(digits)
        if number >= 0x80 or (number < 0x20 and number not in (0x09, 0x0A, 0x0D)) \
                or number == 0x7F:
            return f"reference {reference.group()} to a control or non-ASCII character"
    return None


def _number(element: ElementTree.Element, name: str) -> int:
    """A decimal attribute that must be there."""
    text = element.get(name)
    if text is None:
        raise ValueError(f"<{element.tag}> has no {name} attribute")
    if re.fullmatch("[+-]?[0-9]+", text) is None:
        raise ValueError(f"<{element.tag}> {name}=\"{text}\" is not a number")
    return int(text)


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
    failure: Optional[BaseException] = None  # what the handler raised, when the agent knows


class _Framer:
    """Cuts the bytes from the provider into messages: each ends with ">" and a line feed, and
    NUL bytes are dropped wherever they are.

    Linear in what arrives: each byte is searched once for the end of a message (`searched`
    counts them), and a message taken from the front of the buffer does not copy the rest.
    """

    def __init__(self) -> None:
        self._pending = bytearray()
        self._from = 0  # where the search for the next end goes on
        self.searched = 0

    def feed(self, chunk: bytes) -> List[bytes]:
        pending = self._pending
        pending += chunk.replace(b"\0", b"")
        messages = []
        while True:
            start = max(self._from - 1, 0)  # the ">" may end the previous chunk
            end = pending.find(b">\n", start)
            self.searched += (len(pending) if end < 0 else end + 2) - start
            if end < 0:
                self._from = len(pending)
                return messages
            messages.append(bytes(pending[: end + 1]))
            del pending[: end + 2]
            self._from = 0


# Which elements may appear under each message, as cpci-agent checks them.
_GRAMMAR = {
    "cpciRegister": {"attrGroupList", "attrGroup"},
    "dataResponse": {"attrGroup", "in", "al", "a", "error"},
    "pureEvent": {"attrGroup", "in", "al", "a", "error"},
    "taskResponse": {"output"},
    "dataRequest": {"attrGroup", "requestInfo"},
}


def _need(element: ElementTree.Element, name: str) -> str:
    value = element.get(name)
    if value is None:
        raise ValueError(f"<{element.tag}> has no {name} attribute")
    return value


class Agent:
    """The agent's side of one provider connection. See the module's text.

    With `reraise`, collect() and task() raise the exception a handler of the provider that
    start() runs raised, instead of returning or raising its error answer.
    """

    def __init__(self, timeout: float = 30.0, reraise: bool = False) -> None:
        self.timeout = timeout
        self.reraise = reraise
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
        self._protocol_errors: List[ProtocolError] = []  # not raised by a wait yet
        self._next_id = 1
        self._started_ids: Dict[str, int] = {}
        self._next_started = 1
        self._send_lock = threading.Lock()
        self._provider: Any = None
        self._provider_thread: Optional[threading.Thread] = None
        self._provider_status: Optional[int] = None
        self._provider_error: Optional[BaseException] = None
        self._provider_done = False
        self._handler_errors: Dict[str, BaseException] = {}  # request id -> what it raised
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
        for a cpci.Provider, until it serves (so that it may send events at once). An
        exception of run() is raised here, and by every later wait."""

        def run() -> None:
            try:
                self._provider_status = provider.run(port=self.port)
            except BaseException as error:
                with self._cond:
                    self._provider_error = error
            finally:
                with self._cond:
                    self._provider_done = True
                    self._cond.notify_all()

        if hasattr(provider, "_failure_listener"):
            provider._failure_listener = self._handler_failed
        self._provider = provider
        self._provider_thread = threading.Thread(target=run, name="cpci-test-provider")
        self._provider_thread.start()
        registration = self.wait_for_registration()
        wait_serving = getattr(provider, "wait_serving", None)
        if wait_serving is not None:
            with self._cond:
                self._wait(lambda: bool(wait_serving(0)), "the provider serving", poll=0.005)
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
        """Sends a stop notice for `group`; later data requests refer to no start notice."""
        with self._cond:
            started = self._started_ids.pop(group, 0)
        flag = "true" if shutting_down else "false"
        self.send(f'<stopRequestInfo requestStartedID="{started}" ag="{escape(group)}" '
                  f'shuttingDown="{flag}"/>')

    def collect(self, group: str, **filters: Any) -> List[List[str]]:
        """Asks for the rows of `group` and returns them as lists of texts. With filters, a
        start notice carrying them goes first. An error answer raises ErrorResponse; a group
        the provider did not register raises ValueError at once."""
        registration = self.wait_for_registration()
        if group not in registration.groups:
            raise ValueError(f"the provider registered no group {group!r} (it registered "
                             f"{', '.join(sorted(registration.groups)) or 'none'})")
        if filters:
            self.start_notice(group, **filters)
        request_id = self._new_id()
        started = self._started_ids.get(group)
        started_attribute = f' requestStartedID="{started}"' if started is not None else ""
        self.send(f'<dataRequest id="{request_id}"{started_attribute}>'
                  f'<attrGroup name="{escape(group)}"/></dataRequest>')
        answer = self._answer(request_id)
        if answer.error is not None:
            failure = answer.failure
            if self.reraise and failure is not None and not isinstance(failure, ErrorResponse):
                raise failure
            if isinstance(failure, ErrorResponse):
                message = failure.message
            elif failure is not None:
                message = f"{type(failure).__name__}: {failure}"
            else:
                message = ""
            error = ErrorResponse(answer.error, message, failure)
            error.args = (f"{group}: error response with code {answer.error}"
                          + (f": {message}" if message else ""),)
            if failure is not None and failure is not error:
                raise error from failure
            raise error
        return answer.rows

    def task(self, text: str, user: Optional[str] = None) -> Tuple[int, List[str]]:
        """Sends a task request; returns its return code and output lines."""
        request_id = self._new_id()
        user_attribute = f' user="{escape(user)}"' if user is not None else ""
        self.send(f'<taskRequest id="{request_id}"><task command="{escape(text)}"'
                  f"{user_attribute}/></taskRequest>")
        answer = self._answer(request_id)
        if self.reraise and answer.failure is not None:
            raise answer.failure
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
            except (OSError, TimeoutError, ProtocolError):
                pass
            except Exception:  # the provider's own failure: start() or a wait raised it
                pass
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes an accept() still waiting
        except OSError:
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
        if getattr(self._provider, "_failure_listener", None) == self._handler_failed:
            self._provider._failure_listener = None

    @property
    def unreadable(self) -> List[bytes]:
        """Messages from the provider that the agent could not read (each also raised as a
        ProtocolError by a wait)."""
        return list(self._unreadable)

    # Inside -----------------------------------------------------------------------------

    def _wait(self, ready: Callable[[], bool], what: str, poll: Optional[float] = None) -> None:
        """Waits, holding self._cond, until ready(); raises at once what makes it hopeless."""

        def hopeless() -> bool:
            return bool(self._protocol_errors) or self._provider_error is not None or (
                self._provider_done and self._conn is None)

        deadline = time.monotonic() + self.timeout
        while not ready():
            if hopeless():
                if self._protocol_errors:
                    raise self._protocol_errors.pop(0)
                if self._provider_error is not None:
                    raise self._provider_error
                raise ConnectionError(f"the provider's run() returned {self._provider_status} "
                                      "without connecting")
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {what} within {self.timeout} s")
            self._cond.wait(left if poll is None else min(poll, left))

    def _handler_failed(self, request_id: str, failure: BaseException) -> None:
        with self._cond:
            self._handler_errors[request_id] = failure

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
            answer = self._answers.pop(request_id)
            answer.failure = self._handler_errors.pop(request_id, None)
            return answer

    def _read(self) -> None:
        try:
            connection, _ = self._listener.accept()
        except OSError:
            return  # closed before a provider came
        with self._cond:
            self._conn = connection
            self._cond.notify_all()
        framer = _Framer()
        while True:
            try:
                chunk = connection.recv(1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                break
            for message in framer.feed(chunk):
                self._take(message)
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _take(self, message: bytes) -> None:
        try:
            reply = self._decode(message)
        except Exception as error:  # ValueError, ParseError (a SyntaxError) or anything else
            with self._cond:
                self._unreadable.append(message)
                self._protocol_errors.append(ProtocolError(str(error), message))
                self._cond.notify_all()
            return
        if reply is not None:
            try:
                self.send(reply)
            except OSError:
                pass  # the provider has gone; its next wait says so

    def _decode(self, message: bytes) -> Optional[str]:
        """Takes in one message; returns the reply to send, if any. ValueError or ParseError
        for a message the agent cannot read."""
        reason = _unreadable_reason(message)
        if reason is not None:
            raise ValueError(reason)
        root = ElementTree.fromstring(message)
        allowed = _GRAMMAR.get(root.tag)
        if allowed is None:
            raise ValueError(f"unknown message <{root.tag}>")
        for element in root.iter():
            if element is not root and element.tag not in allowed:
                raise ValueError(f"unexpected <{element.tag}> in <{root.tag}>")
        reply = None
        if root.tag == "cpciRegister":
            version = _number(root, "ver")
            groups = {_need(g, "name"): _number(g, "ver") for g in root.iter("attrGroup")}
            with self._cond:
                self._registration = Registration(groups, root.get("threaded") == "1",
                                                  str(version))
        elif root.tag in ("dataResponse", "pureEvent"):
            groups = root.findall("attrGroup")
            if len(groups) > 1:
                raise ValueError("more than one <attrGroup>")
            if not groups:
                raise ValueError(f"<{root.tag}> names no attribute group")
            for parent in root.iter():
                for child in parent:
                    if child.tag == "a" and parent.tag not in ("al", "in"):
                        raise ValueError("<a> outside a row")
                    if child.tag == "al" and parent.tag != "in":
                        raise ValueError("<al> outside <in>")
            group = groups[0]
            name = _need(group, "name")
            error = group.find("error")
            code = _number(error, "rc") if error is not None else None
            rows = [[_need(a, "v") for a in row.iter("a")] for row in root.iter("in")]
            if code is not None and rows:
                raise ValueError("rows and an error in one message")
            with self._cond:
                if root.tag == "dataResponse":
                    self._answers[_need(root, "id")] = _Answer(rows=rows, error=code)
                else:
                    self._events.append(Event(group=name, values=rows[0] if rows else None,
                                              error=code, subnode=root.get("subnode")))
        elif root.tag == "taskResponse":
            request_id = _need(root, "id")
            rc = _number(root, "rc")
            output = [_need(o, "value") for o in root.iter("output")]
            with self._cond:
                self._answers[request_id] = _Answer(rc=rc, output=output)
        else:  # dataRequest
            request_id = _need(root, "id")
            group = root.find("attrGroup")
            if group is None:
                raise ValueError("<dataRequest> names no attribute group")
            name = _need(group, "name")
            with self._cond:
                self._requests.append(root)
            reply = (f'<dataResponse id="{escape(request_id)}">'
                     f'<attrGroup name="{escape(name)}"></attrGroup></dataResponse>')
        with self._cond:
            self._cond.notify_all()
        return reply
