"""disk_provider: a small provider in Python.

It fills the attribute group "Disks" with one row per mounted file system: (mount, size_kb,
used_kb). The sizes are refreshed every 30 seconds on a thread of their own, so that a
request is answered from the latest refresh at once. A start notice may carry the filter item
MOUNT: a collection then answers that mount alone, or error code 1 when it is not mounted.
The task "refresh" refreshes at once and answers how many file systems it found; every
refresh that finds a file system over 90 % full pushes an event row for it.

Run it under the agent simulator:
    cpci-agent -n Disks=mount,size_kb,used_kb -e 'collect Disks' -e 'task refresh' \\
        -- python3 disk_provider.py
"""

from __future__ import annotations

import os
import sys
import threading
from typing import Callable, Iterable, List, Tuple

import cpci

Row = Tuple[str, int, int]


def mounted() -> List[Row]:
    """(mount, size_kb, used_kb) of every mounted file system with a size."""
    rows = []
    with open("/proc/self/mounts", encoding="utf-8") as mounts:
        for line in mounts:
            mount = line.split()[1].replace("\\040", " ")
            try:
                fs = os.statvfs(mount)
            except OSError:
                continue  # gone, or not ours to look at
            if fs.f_blocks == 0:
                continue  # proc, sysfs and the like
            size = fs.f_blocks * fs.f_frsize // 1024
            rows.append((mount, size, size - fs.f_bfree * fs.f_frsize // 1024))
    return rows


def make_provider(scan: Callable[[], Iterable[Row]] = mounted, every: float = 30.0,
                  full: float = 0.9) -> cpci.Provider:
    """The provider; `scan` lists the file systems (the tests give a fixed list)."""
    provider = cpci.Provider(threads=2)
    latest: List[Row] = []
    lock = threading.Lock()

    def refresh() -> int:
        rows = list(scan())
        with lock:
            latest[:] = rows
        for mount, size, used in rows:
            if size and used / size > full:
                provider.event("Disks", (mount, size, used))
        return len(rows)

    provider.every(every)(refresh)

    @provider.table("Disks", version=1, columns=["mount", "size_kb", "used_kb"])
    def disks(request: cpci.TableRequest) -> List[Row]:
        with lock:
            rows = list(latest)
        wanted = request.filters.get("MOUNT")
        if wanted is None:
            return rows
        rows = [row for row in rows if row[0] == wanted]
        if not rows:
            raise cpci.ErrorResponse(1, f"{wanted} is not mounted")
        return rows

    @provider.task("refresh")
    def refresh_now(task: cpci.Task) -> Tuple[int, List[str]]:
        return 0, [f"{refresh()} file systems"]

    return provider


if __name__ == "__main__":
    sys.exit(make_provider().run())
