"""A provider that sends given bytes, for the tests of what the test agents accept: it needs
neither libcpci nor the package, so that the agents see exactly these bytes.

usage: raw_provider.py REGISTRATION_HEX ANSWER_HEX
It connects to CP_PORT, sends the registration line, answers every data request with the
answer line ("{id}" in it replaced by the request's id), and ends at a shutdown or when the
agent closes the connection.
"""

import os
import re
import socket
import sys


def main() -> int:
    registration, answer = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
    with socket.create_connection(("127.0.0.1", int(os.environ["CP_PORT"]))) as connection:
        connection.sendall(registration + b"\n")
        pending = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return 0
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line.startswith(b"<shutdown"):
                    return 0
                request = re.match(rb'<dataRequest id="([^"]*)"', line)
                if request is not None:
                    connection.sendall(answer.replace(b"{id}", request.group(1)) + b"\n")


if __name__ == "__main__":
    sys.exit(main())
