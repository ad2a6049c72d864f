"""The Python side of the Python pairs (bench_python.cpp): the framework answering what the C
providers answer. "Parts" is examples/minimal_provider.c's group (rows by the SITE filter, error
1 for an unknown site); "Rows" the 1000 rows of 12 values of rows_provider.c (bench_rows.py)."""

import sys

import cpci
from bench_rows import PARTS, ROWS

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
