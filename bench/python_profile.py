"""Where a Python provider's time goes when it answers 1000 rows of 12 values.

Runs in one process against cpci.testing.Agent: for each repetition the agent sends one data
request, the connection takes it, and the answer is built piece by piece, each piece timed on
its own over the 1000 rows of bench_provider.py, in the thread's CPU time (a loaded machine
blurs wall time; these pieces do not wait). Prints the median of each piece in microseconds
per answer and its share of the framework's whole path.

usage: PYTHONPATH=python CPCI_LIBRARY=build/bench/cpci/libcpci.so.1 \
           /usr/bin/python3 bench/python_profile.py [REPETITIONS]
"""

from __future__ import annotations

import statistics
import sys
import time

import cpci
from cpci import _connection, _packed
from cpci.provider import _Gate, _answer_texts, _row_values
from cpci.testing import Agent

ROWS = [
    ("7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a", "3c4d5e6f708192a3b4c5d6e7f8091a2b",
     f"000000{100000 + i}", f"000000{99999 + i}", "OPEN", i % 500, 0, "2026-12-15T06:00:00Z",
     None, "talven", f"nightly east & west {100000 + i}", 1)
    for i in range(1000)
]


def main() -> None:
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    pieces: dict = {name: [] for name in (
        "1 rows checked and turned to text row by row (_row_values)",
        "2 values encoded into ctypes arrays (_array)",
        "3 cp_SetAttributeValues through ctypes, arrays ready",
        "4 cp_SendData (the write of about 280 KB)",
        "5 the same values packed at once (send_rows' _packed)",
        "6 cp_SetAttributeValues through ctypes on packed pointers",
        "7 rows checked and turned to text for the whole answer (_answer_texts)",
        "8 cp_SetAttributeRows through ctypes on packed pointers, one call",
        "9 all values in one block (one join and encode)",
        "10 cp_SetAttributeRowsPacked through ctypes on the block, one call",
        "the framework's whole path (rows to text, one block, set, sent)",
    )}
    names = list(pieces)
    lib = _connection._lib.library()
    with Agent() as agent:
        with cpci.Connection(port=agent.port, multithreaded=True) as conn:
            conn.register("Rows")
            conn.registration_complete()
            agent.wait_for_registration()
            gate = _Gate()
            gate.open()
            for n in range(repetitions):
                request_id = str(10000000 + 2 * n)
                agent.send(f'<dataRequest id="{request_id}"><attrGroup name="Rows"/></dataRequest>')
                conn.wait()
                start = time.thread_time()
                texts = [_row_values(row, 12) for row in ROWS]
                middle = time.thread_time()
                _answer_texts(ROWS, 12)
                pieces[names[6]].append(time.thread_time() - middle)
                middle = time.thread_time()
                arrays = [_connection._array(values) for values in texts]
                arrayed = time.thread_time()
                encoded = request_id.encode()
                for array in arrays:
                    lib.cp_SetAttributeValues(array, 12, encoded)
                called = time.thread_time()
                lib.cp_SendData(encoded)
                sent = time.thread_time()
                for name, took in zip(names, (middle - start, arrayed - middle, called - arrayed,
                                              sent - called)):
                    pieces[name].append(took)

                # The packed way of send_rows, piece by piece.
                request_id = str(20000000 + n)
                agent.send(f'<dataRequest id="{request_id}"><attrGroup name="Rows"/></dataRequest>')
                conn.wait()
                start = time.thread_time()
                flat = [value for values in texts for value in values]
                blob, pointers = _connection._packed(flat)
                packed = time.thread_time()
                address = pointers.buffer_info()[0]
                encoded = request_id.encode()
                for _ in texts:
                    conn._set_values_at(address, 12, encoded)
                    address += 12 * _connection._POINTER_SIZE
                called = time.thread_time()
                lib.cp_SendData(encoded)
                pieces[names[4]].append(packed - start)
                pieces[names[5]].append(called - packed)

                request_id = str(30000000 + n)
                agent.send(f'<dataRequest id="{request_id}"><attrGroup name="Rows"/></dataRequest>')
                conn.wait()
                encoded = request_id.encode()
                start = time.thread_time()
                lib.cp_SetAttributeRows(pointers.buffer_info()[0], 12, len(texts), encoded)
                pieces[names[7]].append(time.thread_time() - start)
                lib.cp_SendData(encoded)

                # The block of cp_SetAttributeRowsPacked.
                request_id = str(40000000 + n)
                agent.send(f'<dataRequest id="{request_id}"><attrGroup name="Rows"/></dataRequest>')
                conn.wait()
                encoded = request_id.encode()
                start = time.thread_time()
                block = "\0".join(flat + [""]).encode("utf-8", "surrogateescape")
                packed = time.thread_time()
                lib.cp_SetAttributeRowsPacked(block, len(block), 12, len(texts), encoded)
                pieces[names[8]].append(packed - start)
                pieces[names[9]].append(time.thread_time() - packed)
                lib.cp_SendData(encoded)

                # The same answer as the framework gives it.
                request_id = str(10000001 + 2 * n)
                agent.send(f'<dataRequest id="{request_id}"><attrGroup name="Rows"/></dataRequest>')
                conn.wait()
                start = time.thread_time()
                flat, counts = _answer_texts(ROWS, 12)
                gate.call(_packed.send_texts, conn, request_id, flat, counts)
                pieces[names[10]].append(time.thread_time() - start)
            gate.close(1)
        agent.disconnect()
    whole = statistics.median(pieces[names[10]])
    print(f"{repetitions} answers of 1000 rows x 12 values; median per answer")
    for name, times in pieces.items():
        median = statistics.median(times)
        print(f"  {median * 1e6:10.0f} us  {100 * median / whole:5.1f} %  {name}")


if __name__ == "__main__":
    main()
