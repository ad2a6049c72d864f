#!/usr/bin/env python3
"""A provider for the bridge's tests, with the faults a real one may have.

usage: fault_provider.py MODE [ROWS_FILE]

Modes:
  good      registers T (version 1) and U (version 2); answers T with the lines of ROWS_FILE
            (blank-separated values, read at each request), U with one row
  crash     exits with status 3 at once
  hang      never connects
  garbage   connects and sends a message that is not XML
  silent    registers and never answers
  gigabyte  registers and answers a request with a gigabyte without a line end
  flood     registers and sends events without pause
  events    as good, after sending two events of T from the source "src" (values e1 and e2)
  child     as good, and leaves a child of its own running in its process group
  rawbytes  as good, but answers T with one row whose text is not UTF-8 and holds a control
            character (b"caf\\xe9\\x01", 1), as a provider that passes bytes on unchecked
"""
import os
import socket
import subprocess
import sys
import time
from xml.sax.saxutils import quoteattr


def connect() -> socket.socket:
    s = socket.create_connection(("127.0.0.1", int(os.environ["CP_PORT"])))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def register(s: socket.socket) -> None:
    s.sendall(b'<cpciRegister ver="6"><attrGroupList><attrGroup name="T" ver="1"/>'
              b'<attrGroup name="U" ver="2"/></attrGroupList></cpciRegister>\n')


def rows_of(path: str) -> list[list[str]]:
    try:
        with open(path, encoding="utf-8") as f:
            return [line.split() for line in f if line.strip()]
    except OSError:
        return []


def answer(s: socket.socket, rid: str, group: str, rows: list[list[str]]) -> None:
    body = "".join("<in><al>" + "".join("<a v=%s/>" % quoteattr(v) for v in r) + "</al></in>"
                   for r in rows)
    s.sendall(('<dataResponse id="%s"><attrGroup name="%s">%s</attrGroup></dataResponse>\n'
               % (rid, group, body)).encode())


def attr(line: str, name: str) -> str:
    key = name + '="'
    start = line.index(key) + len(key)
    return line[start:line.index('"', start)]


def serve(s: socket.socket, mode: str, rows_file: str) -> None:
    buf = b""
    while True:
        data = s.recv(65536)
        if not data:
            return
        buf += data
        while b">\n" in buf:
            line, buf = buf.split(b">\n", 1)
            text = line.decode() + ">"
            if text.startswith("<shutdown"):
                return
            if not text.startswith("<dataRequest"):
                continue
            if mode == "silent":
                continue
            rid = attr(text, "id")
            group = attr(text[text.index("<attrGroup"):], "name")
            if mode == "gigabyte":
                chunk = b"x" * (1 << 20)
                s.sendall(b'<dataResponse id="' + rid.encode() + b'">')
                for _ in range(1024):
                    s.sendall(chunk)
                continue
            if mode == "rawbytes" and group == "T":
                s.sendall(b'<dataResponse id="' + rid.encode() + b'"><attrGroup name="T"><in><al>'
                          b'<a v="caf\xe9\x01"/><a v="1"/></al></in></attrGroup></dataResponse>\n')
                continue
            answer(s, rid, group, rows_of(rows_file) if group == "T" else [["u1", "7"]])


def main() -> int:
    mode = sys.argv[1]
    rows_file = sys.argv[2] if len(sys.argv) > 2 else ""
    if mode == "crash":
        return 3
    if mode == "hang":
        time.sleep(3600)
        return 0
    s = connect()
    if mode == "garbage":
        s.sendall(b"this is not a registration>\n")
        time.sleep(3600)
        return 0
    register(s)
    if mode == "child":
        subprocess.Popen(["sleep", "3600"])
    if mode == "flood":
        event = b'<pureEvent><attrGroup name="T"><in><al><a v="e"/></al></in></attrGroup></pureEvent>\n'
        batch = event * 1000
        while True:
            s.sendall(batch)
    if mode == "events":
        for v in ("e1", "e2"):
            s.sendall(b'<pureEvent subnode="src"><attrGroup name="T"><in><al><a v="'
                      + v.encode() + b'"/><a v="7"/></al></in></attrGroup></pureEvent>\n')
    serve(s, mode, rows_file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
