"""The Python side of the Python pairs (bench_python.cpp): the framework answering what the C
providers answer. "Parts" is examples/minimal_provider.c's group (rows by the SITE filter, error
1 for an unknown site); "Rows" the 1000 rows of 12 values of rows_provider.c, kept ready as a
provider would keep the result of its latest refresh (strings and numbers, as gathered)."""

import sys

import cpci

PARTS = [("bolt-m6", "north", 1200), ("nut-m6", "north", 950), ("washer-6", "south", 3000)]
ROWS = [
    ("7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a", "3c4d5e6f708192a3b4c5d6e7f8091a2b",
     f"000000{100000 + i}", f"000000{99999 + i}", "OPEN", i % 500, 0, "2026-12-15T06:00:00Z",
     None, "talven", f"nightly east & west {100000 + i}", 1)
    for i in range(1000)
]

provider = cpci.Provider()


@provider.table("Parts", columns=["part", "site", "quantity"])
def parts(request):
    site = request.filters.get("SITE", "all")
    rows = [row for row in PARTS if site in ("all", row[1])]
    if not rows:
        raise cpci.ErrorResponse(1)
    return rows


@provider.table("Rows", columns=[f"c{i}" for i in range(12)])
def rows(request):
    return ROWS


sys.exit(provider.run())
