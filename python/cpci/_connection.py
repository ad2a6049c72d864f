"""The low level: the cp_* operations as methods of one connection object.

Texts go in as str (encoded as UTF-8), bytes, or None where the library allows a null; rows
may also hold numbers, turned into text with str(). Texts come out as str, decoded as UTF-8
with undecodable bytes kept as surrogates (surrogateescape), so that what came in goes back
out byte for byte.

Every failing call raises Error with the library's code and its own text (cp_ErrorText). A
number for an int of the library outside a C int raises ValueError before anything is sent.
A record from cp_WaitForRequest is copied into a Request and freed at once, also when the
copying fails, so the caller never holds library memory.
"""

from __future__ import annotations

import array
import ctypes
import operator
import threading
from itertools import accumulate, repeat
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import _lib

Text = Union[str, bytes]
Value = Union[str, bytes, int, float, None]

# Return codes and request types, as in cpci.h.
CP_OK = 0
CP_ERR_NO_PORT = -1
CP_ERR_CONNECT = -2
CP_ERR_STATE = -4
CP_ERR_WRITE = -5
CP_ERR_NO_GROUP = -8
CP_ERR_NO_REQUEST = -9
CP_ERR_NO_MEMORY = -10

CP_SHUTDOWN = 0
CP_COLLECTDATA = 1
CP_TASKREQUEST = 2
CP_REQUESTSTARTED = 3
CP_REQUESTSTOPPED = 4
CP_DATARESPONSE = 5

# Why the last CP_SHUTDOWN was handed out (Connection.shutdown_reason).
CP_SHUTDOWN_REASON_NONE = 0
CP_SHUTDOWN_REASON_MESSAGE = 1
CP_SHUTDOWN_REASON_LOST = 2
CP_SHUTDOWN_REASON_CLOSED = 3
CP_SHUTDOWN_REASON_UNKNOWN_GROUP = 4


class Error(Exception):
    """A cp_* operation failed. `code` is its negative result, the message the library's text."""

    def __init__(self, code: int, operation: str = "") -> None:
        self.code = code
        self.operation = operation
        self.text = error_text(code)
        where = f"{operation}: " if operation else ""
        super().__init__(f"{where}{self.text} ({code})")


def error_text(code: int) -> str:
    """The library's short English text for a result code (cp_ErrorText)."""
    return _lib.library().cp_ErrorText(code).decode("utf-8", "replace")


_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1


def _c_int(value: int, what: str) -> int:
    """`value` for an int argument of the library: ctypes would cut a larger number to its
    low 32 bits without a word (2**32 becoming 0), so out of range raises ValueError."""
    number = int(value)
    if not _INT_MIN <= number <= _INT_MAX:
        raise ValueError(f"{what} {number} is outside the range of a C int")
    return number


def _encode(text: Value) -> Optional[bytes]:
    if text is None:
        return None
    if isinstance(text, bytes):
        return text
    if not isinstance(text, str):
        text = str(text)
    return text.encode("utf-8", "surrogateescape")


def _decode(raw: Optional[bytes]) -> Optional[str]:
    return None if raw is None else raw.decode("utf-8", "surrogateescape")


def _array(texts: Sequence[Value]) -> "ctypes.Array[ctypes.c_char_p]":
    return (ctypes.c_char_p * len(texts))(*[_encode(t) for t in texts])


def _text(value: Value) -> str:
    """A value as str: None as the empty value (the library writes null so as well), bytes
    decoded so that encoding gives them back unchanged."""
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode("utf-8", "surrogateescape")
    return str(value)


_POINTER_SIZE = ctypes.sizeof(ctypes.c_void_p)
_POINTER_CODE = {8: "Q", 4: "I"}[_POINTER_SIZE]


def _packed(texts: List[str]) -> Tuple[bytes, "array.array[int]"]:
    """All texts in one NUL-separated buffer, and an array of pointers to each in it.

    Filling a ctypes array costs about a microsecond per value (it keeps a reference to each
    element); one join and one encode for the whole answer cost a few nanoseconds per byte.
    The buffer must be kept alive while the pointers are used.
    """
    texts.append("")  # the last value's NUL
    joined = "\0".join(texts)
    texts.pop()
    blob = joined.encode("utf-8", "surrogateescape")
    # An ASCII text (CPython knows without a scan) has as many bytes as characters.
    lengths: Iterable[int] = map(len, texts)
    if not joined.isascii():
        lengths = [len(t.encode("utf-8", "surrogateescape")) for t in texts]
    base = ctypes.cast(ctypes.c_char_p(blob), ctypes.c_void_p).value or 0
    starts = accumulate(map(operator.add, lengths, repeat(1)), initial=base)
    return blob, array.array(_POINTER_CODE, starts)


@dataclass
class Request:
    """What cp_WaitForRequest handed out, copied into Python values.

    `filters` holds (name, value, op, logical_op) tuples in the order received; `rows` the
    rows of a data response. Fields a message did not fill are None (or empty).
    """

    type: int = CP_SHUTDOWN
    group: Optional[str] = None
    id: Optional[str] = None
    request_started_id: Optional[str] = None
    filters: List[Tuple[str, str, Optional[str], Optional[str]]] = field(default_factory=list)
    task: Optional[str] = None
    user: Optional[str] = None
    shutting_down: bool = False
    subnode: Optional[str] = None
    response_group: Optional[str] = None
    error_code: int = 0
    rows: List[List[str]] = field(default_factory=list)


def _copy_request(record: _lib.cpRequest, groups: Dict[int, str]) -> Request:
    filters = []
    item = record.requestInfo
    while item:
        entry = item.contents
        filters.append(
            (_decode(entry.name), _decode(entry.value), _decode(entry.op), _decode(entry.logicalOp))
        )
        item = entry.next
    rows = []
    row = record.responseData
    while row:
        entry = row.contents
        rows.append([_decode(entry.values[i]) or "" for i in range(entry.valueCount)])
        row = entry.next
    return Request(
        type=record.type,
        group=groups.get(record.handle) if record.handle else None,
        id=_decode(record.requestID),
        request_started_id=_decode(record.requestStartedID),
        filters=filters,  # type: ignore[arg-type]
        task=_decode(record.taskRequest),
        user=_decode(record.taskRequestUser),
        shutting_down=bool(record.shuttingDown),
        subnode=_decode(record.subnode),
        response_group=_decode(record.responseAttrGroup),
        error_code=record.errorCode,
        rows=rows,
    )


_open_lock = threading.Lock()
_open_connection: Optional["Connection"] = None


class Connection:
    """The process's one connection to the agent: open at construction, closed by close().

    Use it as a context manager. The port is `port` when given, else CP_PORT from the
    environment. `multithreaded` declares the provider multithreaded ("CP_MULTITHREADED=");
    `properties` adds further "NAME=value" entries. Only one Connection may be open at a
    time in a process; opening a second raises Error(CP_ERR_STATE).
    """

    def __init__(
        self,
        port: Optional[int] = None,
        multithreaded: bool = False,
        properties: Iterable[Text] = (),
    ) -> None:
        global _open_connection
        self._lib = _lib.library()
        # cp_SetAttributeValues taking the values' array as an address, for send_rows.
        self._set_values_at = ctypes.CFUNCTYPE(
            ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p
        )(("cp_SetAttributeValues", self._lib))
        self._set_rows = getattr(self._lib, "cp_SetAttributeRows", None)
        self._handles: Dict[str, ctypes.Array] = {}  # group name -> its handle's storage
        self._groups: Dict[int, str] = {}  # handle address -> group name
        self._closed = True
        entries = [_encode(p) for p in properties]
        if multithreaded:
            entries.append(b"CP_MULTITHREADED=1")
        with _open_lock:
            if _open_connection is not None:
                raise Error(CP_ERR_STATE, "open (another Connection is open)")
            if port is not None:
                self._lib.cp_setPort(_c_int(port, "port"))
            array = (ctypes.c_char_p * len(entries))(*entries) if entries else None
            rc = self._lib.cp_OpenConnectionWithProperties(array, len(entries))
            if rc != CP_OK:
                self._lib.cp_CloseConnection()
                raise Error(rc, "cp_OpenConnectionWithProperties")
            self._closed = False
            _open_connection = self

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._closed

    def _check(self, rc: int, operation: str) -> int:
        if rc < 0:
            raise Error(rc, operation)
        return rc

    def close(self) -> None:
        """Closes the connection (cp_CloseConnection); a blocked wait() returns a shutdown.
        Closing twice does nothing."""
        global _open_connection
        with _open_lock:
            if self._closed:
                return
            self._lib.cp_CloseConnection()
            self._closed = True
            if _open_connection is self:
                _open_connection = None

    # Registration ---------------------------------------------------------------------------

    def register(self, group: Text, version: int = 1) -> None:
        """Registers an attribute group (cp_RegisterAttrGroup). The name goes out unescaped."""
        name = _decode(_encode(group))
        assert name is not None
        handle = self._handles.get(name) or ctypes.create_string_buffer(_encode(name) or b"")
        self._check(
            self._lib.cp_RegisterAttrGroup(_encode(name), _c_int(version, "version"), handle),
            "cp_RegisterAttrGroup",
        )
        self._handles[name] = handle
        self._groups[ctypes.addressof(handle)] = name

    def registration_complete(self) -> None:
        """Sends the registration (cp_RegistrationComplete)."""
        self._check(self._lib.cp_RegistrationComplete(), "cp_RegistrationComplete")

    def _handle(self, group: Text) -> ctypes.Array:
        name = _decode(_encode(group))
        handle = self._handles.get(name or "")
        if handle is None:
            raise Error(CP_ERR_NO_GROUP, f"group {name!r}")
        return handle

    # Requests -------------------------------------------------------------------------------

    def wait(self) -> Request:
        """Blocks for the next request (cp_WaitForRequest). A lost agent or a close() from
        another thread comes back as a CP_SHUTDOWN request."""
        record = ctypes.POINTER(_lib.cpRequest)()
        rc = self._lib.cp_WaitForRequest(ctypes.byref(record))
        try:
            self._check(rc, "cp_WaitForRequest")
            if not record:
                raise Error(CP_ERR_NO_MEMORY, "cp_WaitForRequest")
            return _copy_request(record.contents, self._groups)
        finally:
            self._lib.cp_FreeRequest(record)

    def shutdown_reason(self) -> Optional[int]:
        """Why the last CP_SHUTDOWN was handed out (cp_GetShutdownReason): one of the
        CP_SHUTDOWN_REASON_* values; None with a library older than 1.1, which cannot tell."""
        reason = getattr(self._lib, "cp_GetShutdownReason", None)
        return int(reason()) if reason is not None else None

    # Answers --------------------------------------------------------------------------------

    def set_values(self, request_id: Text, values: Sequence[Value]) -> None:
        """Adds one row to the answer of `request_id` (cp_SetAttributeValues)."""
        self._check(
            self._lib.cp_SetAttributeValues(_array(values), len(values), _encode(request_id)),
            "cp_SetAttributeValues",
        )

    def send_data(self, request_id: Text) -> None:
        """Sends the rows set on this thread as the answer of `request_id` (cp_SendData)."""
        self._check(self._lib.cp_SendData(_encode(request_id)), "cp_SendData")

    def send_rows(self, request_id: Text, rows: Iterable[Sequence[Value]]) -> None:
        """Sets every row, then sends the answer: set_values per row and send_data, with the
        values of all rows converted at once."""
        texts: List[str] = []
        counts: List[int] = []
        for row in rows:
            counts.append(len(row))
            texts.extend([v if v.__class__ is str else _text(v) for v in row])
        self._send_texts(request_id, texts, counts)

    def _send_texts(self, request_id: Text, texts: List[str], counts: List[int]) -> None:
        """send_rows for rows already turned to text: `texts` holds the values of all rows
        one after another, `counts` the number of values of each row."""
        blob, pointers = _packed(texts)
        address = pointers.buffer_info()[0]
        encoded = _encode(request_id)
        if counts and self._set_rows is not None and counts.count(counts[0]) == len(counts):
            # Rows of one width: all of them in one call, which saves a ctypes call per row.
            rc = self._set_rows(address, counts[0], len(counts), encoded)
            if rc != CP_OK:
                raise Error(rc, "cp_SetAttributeRows")
        else:
            set_values = self._set_values_at
            for count in counts:
                rc = set_values(address, count, encoded)
                if rc != CP_OK:
                    raise Error(rc, "cp_SetAttributeValues")
                address += count * _POINTER_SIZE
        del blob  # kept alive until here: the pointers point into it
        self._check(self._lib.cp_SendData(encoded), "cp_SendData")

    def send_error(self, request_id: Text, code: int) -> None:
        """Answers `request_id` with an error code instead of rows (cp_SendError)."""
        self._check(
            self._lib.cp_SendError(_c_int(code, "error code"), _encode(request_id)),
            "cp_SendError",
        )

    def send_task_result(
        self,
        request_id: Text,
        rc: int,
        output: Sequence[Value] = (),
        instances: Sequence[Value] = (),
    ) -> None:
        """Answers a task request with a return code and output lines, line i carrying
        instances[i] when given (cp_SendTaskRCWithOutput)."""
        outputs = _array(output) if output else None
        names = _array(instances) if instances else None
        self._check(
            self._lib.cp_SendTaskRCWithOutput(
                _c_int(rc, "return code"), _encode(request_id), names, len(instances), outputs,
                len(output),
            ),
            "cp_SendTaskRCWithOutput",
        )

    # Provider-initiated messages ------------------------------------------------------------

    def send_request(
        self,
        group: Text,
        subnode: Optional[Text] = None,
        filters: Sequence[Tuple[Value, ...]] = (),
    ) -> int:
        """Asks the agent for the rows of a group (cp_SendSubnodeRequestWithFilter); returns
        the request number. `filters` holds (name, value[, op[, logical_op]]) tuples; all texts
        go out unescaped. The answer arrives through wait() as a CP_DATARESPONSE."""
        items = (_lib.cpRequestInfo * len(filters))()
        for i, item in enumerate(filters):
            parts = list(item) + [None] * (4 - len(item))
            items[i].name, items[i].value, items[i].op, items[i].logicalOp = [
                _encode(p) for p in parts[:4]
            ]
            if i + 1 < len(filters):
                items[i].next = ctypes.pointer(items[i + 1])
        head = ctypes.pointer(items[0]) if filters else None
        return self._check(
            self._lib.cp_SendSubnodeRequestWithFilter(_encode(group), _encode(subnode), head),
            "cp_SendSubnodeRequestWithFilter",
        )

    def send_event(
        self, group: Text, values: Sequence[Value], subnode: Optional[Text] = None
    ) -> None:
        """Pushes one row of a registered group (cp_SendSubnodeEventData)."""
        self._check(
            self._lib.cp_SendSubnodeEventData(
                _array(values), len(values), self._handle(group), _encode(subnode)
            ),
            "cp_SendSubnodeEventData",
        )

    def send_event_error(self, group: Text, code: int, subnode: Optional[Text] = None) -> None:
        """Pushes an error event for a registered group (cp_SendSubnodeEventError)."""
        self._check(
            self._lib.cp_SendSubnodeEventError(
                _c_int(code, "error code"), self._handle(group), _encode(subnode)
            ),
            "cp_SendSubnodeEventError",
        )


# Configuration properties: the library's own text, copied (any state, any thread) ---------


def set_port(port: int) -> None:
    """Uses `port` for the next open instead of CP_PORT (cp_setPort)."""
    _lib.library().cp_setPort(_c_int(port, "port"))


def get_configuration_property(name: Text) -> Optional[str]:
    """A configuration property's value, or None (cp_GetConfigurationProperty)."""
    return _decode(_lib.library().cp_GetConfigurationProperty(_encode(name)))


def get_subnode_configuration_property(var: Text, type: Text, key: Text) -> Optional[str]:
    """A subnode's setting, falling back as the library does; None when unset
    (cp_GetSubnodeConfigurationProperty)."""
    return _decode(
        _lib.library().cp_GetSubnodeConfigurationProperty(_encode(var), _encode(type), _encode(key))
    )
