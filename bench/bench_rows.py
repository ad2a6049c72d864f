"""The rows that the Python pairs answer (bench_python.cpp): "Parts", examples/minimal_provider.c's
group, and the 1000 rows of 12 values of "Rows" that rows_provider.c answers too, kept ready as a
provider would keep the result of its latest refresh (strings and numbers, as gathered, and a
missing value as None)."""

PARTS = [("bolt-m6", "north", 1200), ("nut-m6", "north", 950), ("washer-6", "south", 3000)]
ROWS = [
    ("7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a", "3c4d5e6f708192a3b4c5d6e7f8091a2b",
     f"000000{100000 + i}", f"000000{99999 + i}", "OPEN", i % 500, 0, "2026-12-15T06:00:00Z",
     None, "talven", f"nightly east & west {100000 + i}", 1)
    for i in range(1000)
]
