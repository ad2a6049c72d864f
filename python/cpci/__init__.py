"""cpci: data providers for the monitoring agent in Python, over libcpci.so.1.

- Provider, the framework: @provider.table, @provider.task, @provider.every, provider.event,
  provider.run().
- Connection, the low level: the cp_* operations as methods of one connection object.
- cpci.testing.Agent: an agent in pure Python for unit tests.

libcpci.so.1 is loaded on first use, from CPCI_LIBRARY when that is set, else by the dynamic
loader's search; LibraryError (an ImportError) says why it could not be.
"""

from ._connection import (
    CP_COLLECTDATA,
    CP_DATARESPONSE,
    CP_ERR_CONNECT,
    CP_ERR_NO_GROUP,
    CP_ERR_NO_MEMORY,
    CP_ERR_NO_PORT,
    CP_ERR_NO_REQUEST,
    CP_ERR_STATE,
    CP_ERR_WRITE,
    CP_OK,
    CP_REQUESTSTARTED,
    CP_REQUESTSTOPPED,
    CP_SHUTDOWN,
    CP_SHUTDOWN_REASON_CLOSED,
    CP_SHUTDOWN_REASON_LOST,
    CP_SHUTDOWN_REASON_MESSAGE,
    CP_SHUTDOWN_REASON_NONE,
    CP_SHUTDOWN_REASON_UNKNOWN_GROUP,
    CP_TASKREQUEST,
    Connection,
    Error,
    Request,
    error_text,
    get_configuration_property,
    get_subnode_configuration_property,
    set_port,
)
from ._lib import LibraryError
from ._lib import library as _library
from .provider import (
    ERROR_BAD_ROW,
    ERROR_HANDLER_FAILED,
    ERROR_STOPPING,
    ERROR_UNKNOWN_TASK,
    EXIT_LOST_AGENT,
    EXIT_NO_AGENT,
    EXIT_SHUTDOWN,
    ErrorResponse,
    Provider,
    TableRequest,
    Task,
)

__version__ = "1.2.0"


def load_library() -> str:
    """Loads libcpci now instead of on first use; returns the path it was loaded from.
    Raises LibraryError when it is missing or too old."""
    return str(_library().cpci_path)


__all__ = [
    "CP_COLLECTDATA", "CP_DATARESPONSE", "CP_ERR_CONNECT", "CP_ERR_NO_GROUP", "CP_ERR_NO_MEMORY",
    "CP_ERR_NO_PORT", "CP_ERR_NO_REQUEST", "CP_ERR_STATE", "CP_ERR_WRITE", "CP_OK",
    "CP_REQUESTSTARTED", "CP_REQUESTSTOPPED", "CP_SHUTDOWN", "CP_SHUTDOWN_REASON_CLOSED",
    "CP_SHUTDOWN_REASON_LOST", "CP_SHUTDOWN_REASON_MESSAGE", "CP_SHUTDOWN_REASON_NONE",
    "CP_SHUTDOWN_REASON_UNKNOWN_GROUP", "CP_TASKREQUEST", "Connection",
    "Error", "Request", "error_text", "get_configuration_property",
    "get_subnode_configuration_property", "set_port", "LibraryError", "ERROR_BAD_ROW",
    "ERROR_HANDLER_FAILED", "ERROR_STOPPING", "ERROR_UNKNOWN_TASK", "EXIT_LOST_AGENT", "EXIT_NO_AGENT",
    "EXIT_SHUTDOWN", "ErrorResponse", "Provider", "TableRequest", "Task", "load_library",
]
