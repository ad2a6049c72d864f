"""load_provider: a Python provider for the bridge, with its schema.

The group "Load" has one row: the load averages over 1, 5 and 15 minutes and the count of
runnable and existing processes, from /proc/loadavg. `python3 load_provider.py --schema`
prints the columns' names and types, which python.toml hands to the bridge.
"""

import sys

import cpci
from cpci.schema import Column

provider = cpci.Provider(threads=1)


@provider.table(
    "Load",
    columns=[
        Column("load1", "number", help="Load average over 1 minute"),
        Column("load5", "number", help="Load average over 5 minutes"),
        Column("load15", "number", help="Load average over 15 minutes"),
        Column("runnable", "integer", help="Processes that can run now"),
        Column("processes", "integer", help="Processes that exist"),
    ],
)
def load(request: cpci.TableRequest) -> list:
    with open("/proc/loadavg", encoding="ascii") as f:
        one, five, fifteen, tasks = f.read().split()[:4]
    runnable, processes = tasks.split("/")
    return [(one, five, fifteen, runnable, processes)]


if __name__ == "__main__":
    sys.exit(provider.run())
