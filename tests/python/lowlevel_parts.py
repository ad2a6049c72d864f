"""The C example provider (examples/minimal_provider.c) written on cpci.Connection: the
low-level tests run it under cpci-agent, which expects the same answers from both."""

import sys

import cpci

ROWS = [("bolt-m6", "north", "1200"), ("nut-m6", "north", "950"), ("washer-6", "south", "3000")]


def main() -> int:
    site = "all"
    with cpci.Connection() as conn:
        conn.register("Parts", 1)
        conn.registration_complete()
        while True:
            request = conn.wait()
            if request.type == cpci.CP_SHUTDOWN:
                return 0
            if request.type == cpci.CP_REQUESTSTARTED and request.group == "Parts":
                site = dict((f[0], f[1]) for f in request.filters).get("SITE", site)
            elif request.type == cpci.CP_COLLECTDATA and request.group == "Parts":
                rows = [r for r in ROWS if site in ("all", r[1])]
                if rows:
                    conn.send_rows(request.id, rows)
                else:
                    conn.send_error(request.id, 1)
            elif request.type == cpci.CP_TASKREQUEST:
                if request.task == "ping":
                    conn.send_task_result(request.id, 0, ["pong"])
                elif request.task == "event":
                    conn.send_event("Parts", ["bolt-m6", "north", "0"])
                    conn.send_task_result(request.id, 0)
                else:
                    conn.send_task_result(request.id, 1, ["unknown task", request.task or ""])


if __name__ == "__main__":
    sys.exit(main())
