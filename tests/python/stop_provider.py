"""A provider for the stop tests, run as a process of its own (signals go to its main thread).

usage: stop_provider.py GRACE FLAG_FILE
The table "Slow" pushes an event "started", then answers once FLAG_FILE exists; "Fast"
answers at once. After run() it prints the threads still alive and exits with run()'s status.
"""

import logging
import os
import sys
import threading
import time

import cpci

logging.basicConfig(level=logging.INFO)
grace, flag = float(sys.argv[1]), sys.argv[2]
provider = cpci.Provider(threads=2, grace=grace)


@provider.table("Slow")
def slow(request):
    provider.event("Slow", ["started"])
    while not os.path.exists(flag):
        time.sleep(0.01)
    return [["slow"]]


@provider.table("Fast")
def fast(request):
    return [["fast"]]


status = provider.run()
print("threads:", sorted(t.name for t in threading.enumerate() if t is not threading.main_thread()))
sys.exit(status)
