# Tests of the runtime services stand-in: trace output and filtering, environment, locks, sleep.
cpci_add_test(Trace_test SOURCES Trace_test.cpp LIBS pxv_runtime_static)
cpci_add_test(Services_test SOURCES Services_test.cpp LIBS pxv_runtime_static)
cpci_add_test(RuntimeThreads_test SOURCES Threads_test.cpp LIBS pxv_runtime_static LABELS threads)
