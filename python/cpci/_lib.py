"""Loading libcpci.so.1 through ctypes: the records, the prototypes and the version check.

The library is found by the CPCI_LIBRARY environment variable (a path) or else by the
dynamic loader's usual search for its soname. It is loaded once, on first use, and shared by
the whole process: the library itself keeps one connection per process.
"""

from __future__ import annotations

import ctypes
import os
import re
import threading
from typing import Optional, Tuple

SONAME = "libcpci.so.1"
#: The oldest library this package works with: the first 1.x that has every symbol below.
MINIMUM_VERSION: Tuple[int, int, int] = (1, 0, 0)


class LibraryError(ImportError):
    """libcpci could not be loaded, or is too old for this package."""


class cpRequestInfo(ctypes.Structure):
    pass


cpRequestInfo._fields_ = [
    ("name", ctypes.c_char_p),
    ("value", ctypes.c_char_p),
    ("op", ctypes.c_char_p),
    ("logicalOp", ctypes.c_char_p),
    ("next", ctypes.POINTER(cpRequestInfo)),
]


class cpResponseRow(ctypes.Structure):
    pass


cpResponseRow._fields_ = [
    ("values", ctypes.POINTER(ctypes.c_char_p)),
    ("valueCount", ctypes.c_int),
    ("next", ctypes.POINTER(cpResponseRow)),
]


class cpRequest(ctypes.Structure):
    _fields_ = [
        ("handle", ctypes.c_void_p),
        ("type", ctypes.c_int),
        ("requestID", ctypes.c_char_p),
        ("requestStartedID", ctypes.c_char_p),
        ("requestInfo", ctypes.POINTER(cpRequestInfo)),
        ("taskRequest", ctypes.c_char_p),
        ("shuttingDown", ctypes.c_bool),
        ("subnode", ctypes.c_char_p),
        ("taskRequestUser", ctypes.c_char_p),
        ("responseData", ctypes.POINTER(cpResponseRow)),
        ("responseAttrGroup", ctypes.c_char_p),
        ("errorCode", ctypes.c_int),
    ]


_c_int = ctypes.c_int
_c_str = ctypes.c_char_p
_c_void = ctypes.c_void_p
_c_strs = ctypes.POINTER(ctypes.c_char_p)

# name: (result type, argument types). Every one of them must be exported.
_PROTOTYPES = {
    "cp_ErrorText": (_c_str, [_c_int]),
    "cp_setPort": (None, [_c_int]),
    "cp_OpenConnectionWithProperties": (_c_int, [_c_strs, _c_int]),
    "cp_RegisterAttrGroup": (_c_int, [_c_str, _c_int, _c_void]),
    "cp_RegistrationComplete": (_c_int, []),
    "cp_CloseConnection": (_c_int, []),
    "cp_WaitForRequest": (_c_int, [ctypes.POINTER(ctypes.POINTER(cpRequest))]),
    "cp_FreeRequest": (None, [ctypes.POINTER(cpRequest)]),
    "cp_SetAttributeValues": (_c_int, [_c_strs, _c_int, _c_str]),
    "cp_SendData": (_c_int, [_c_str]),
    "cp_SendError": (_c_int, [_c_int, _c_str]),
    "cp_SendSubnodeRequestWithFilter": (_c_int, [_c_str, _c_str, ctypes.POINTER(cpRequestInfo)]),
    "cp_SendSubnodeEventData": (_c_int, [_c_strs, _c_int, _c_void, _c_str]),
    "cp_SendSubnodeEventError": (_c_int, [_c_int, _c_void, _c_str]),
    "cp_SendTaskRCWithOutput": (_c_int, [_c_int, _c_str, _c_strs, _c_int, _c_strs, _c_int]),
    "cp_GetConfigurationProperty": (_c_str, [_c_str]),
    "cp_GetSubnodeConfigurationProperty": (_c_str, [_c_str, _c_str, _c_str]),
}


# Used when the library has them (newer minors), with a slower way round otherwise.
_OPTIONAL = {
    "cp_SetAttributeRows": (_c_int, [_c_void, _c_int, _c_int, _c_str]),  # since 1.1
    "cp_GetShutdownReason": (_c_int, []),  # since 1.1
    # since 1.2
    "cp_SetAttributeRowsPacked": (_c_int, [_c_str, ctypes.c_size_t, _c_int, _c_int, _c_str]),
}


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("dli_fname", ctypes.c_char_p),
        ("dli_fbase", ctypes.c_void_p),
        ("dli_sname", ctypes.c_char_p),
        ("dli_saddr", ctypes.c_void_p),
    ]


def _loaded_path(function: ctypes._CFuncPtr) -> Optional[str]:
    """The file the dynamic loader took `function` from, links resolved; None if unknown."""
    try:
        libc = ctypes.CDLL(None)
        dladdr = libc.dladdr
    except (OSError, AttributeError):
        return None
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    dladdr.restype = ctypes.c_int
    info = _DlInfo()
    if dladdr(ctypes.cast(function, ctypes.c_void_p), ctypes.byref(info)) == 0:
        return None
    if not info.dli_fname:
        return None
    return os.path.realpath(os.fsdecode(info.dli_fname))


def file_version(path: str) -> Optional[Tuple[int, int, int]]:
    """The version in a file name such as libcpci.so.1.0.0; None when it carries none."""
    match = re.search(r"\.so\.(\d+)\.(\d+)\.(\d+)$", path)
    if match is None:
        return None
    return (int(match.group(1)), int(match.group(2)), int(match.group(3)))


def _version_text(version: Tuple[int, int, int]) -> str:
    return ".".join(str(part) for part in version)


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads and checks the library at `path`, or at CPCI_LIBRARY, or by the loader's search.

    Raises LibraryError naming what was tried when the library is missing, lacks a symbol
    this package uses, or says by its file name that it is older than MINIMUM_VERSION.
    """
    where = path or os.environ.get("CPCI_LIBRARY") or SONAME
    how = "CPCI_LIBRARY" if (path is None and os.environ.get("CPCI_LIBRARY")) else "path"
    try:
        lib = ctypes.CDLL(where)
    except OSError as error:
        hint = (
            f"CPCI_LIBRARY={where} cannot be loaded"
            if how == "CPCI_LIBRARY"
            else f"{where} not found (install the libcpci1 package, or set CPCI_LIBRARY "
            "to the path of libcpci.so.1)"
        )
        raise LibraryError(f"cpci: {hint}: {error}") from None
    missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
    real = _loaded_path(lib.cp_OpenConnectionWithProperties) if not missing else None
    shown = real or where
    if missing:
        raise LibraryError(
            f"cpci: {shown} is not libcpci {_version_text(MINIMUM_VERSION)} or later: it "
            f"lacks {', '.join(missing)}"
        )
    version = file_version(real) if real else None
    if version is not None and (version[0] != MINIMUM_VERSION[0] or version < MINIMUM_VERSION):
        raise LibraryError(
            f"cpci: {shown} is libcpci {_version_text(version)}; this package needs "
            f"{MINIMUM_VERSION[0]}.x from {_version_text(MINIMUM_VERSION)} on"
        )
    for name, (result, arguments) in _PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    for name, (result, arguments) in _OPTIONAL.items():
        if hasattr(lib, name):
            function = getattr(lib, name)
            function.restype = result
            function.argtypes = arguments
    lib.cpci_path = shown  # type: ignore[attr-defined]
    lib.cpci_version = version  # type: ignore[attr-defined]
    return lib


_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The process's loaded library, loading it on first use (see load())."""
    global _library
    with _lock:
        if _library is None:
            _library = load()
        return _library
