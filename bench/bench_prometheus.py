"""The Prometheus Python client's side of the pair against it (bench_python.cpp): the 12,000 values
of "Rows" (bench_rows.py) as samples, rendered in the client's text format for every request.

Column cN is the gauge family rows_cN with one sample per row, labelled with the row's number; a
column of numbers carries them as the sample values, any other column its texts in the label
"value" (a missing value as the empty text) with the sample value 1, as an info metric does. The
families are made once at start, as the rows are, so each request times the rendering alone.

It connects to 127.0.0.1 on CP_PORT as a provider does and says "<promRegister/>"; then for each
line it reads it sends the rendering and the line "# EOF" after it, which ends the answer."""

import os
import socket
import sys

from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.core import GaugeMetricFamily

from bench_rows import ROWS


def families():
    made = []
    for column in range(len(ROWS[0])):
        values = [row[column] for row in ROWS]
        numeric = all(isinstance(v, (int, float)) for v in values)
        family = GaugeMetricFamily(f"rows_c{column}", f"column c{column} of the Rows table",
                                   labels=["row"] if numeric else ["row", "value"])
        for number, value in enumerate(values):
            if numeric:
                family.add_metric([str(number)], value)
            else:
                family.add_metric([str(number), "" if value is None else value], 1)
        made.append(family)
    return made


class Rows:
    def __init__(self):
        self.families = families()

    def collect(self):
        return iter(self.families)


def main():
    registry = CollectorRegistry()
    registry.register(Rows())
    with socket.create_connection(("127.0.0.1", int(os.environ["CP_PORT"]))) as agent:
        agent.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        agent.sendall(b"<promRegister/>\n")
        requests = agent.makefile("rb")
        for line in requests:
            if line.startswith(b"<shutdown"):
                break
            agent.sendall(generate_latest(registry) + b"# EOF\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
