# Tests of the runtime services stand-in: trace output and filtering, environment, locks, sleep.
cpci_add_test(Trace_test SOURCES Trace_test.cpp LIBS pxv_runtime_static)
cpci_add_test(Services_test SOURCES Services_test.cpp LIBS pxv_runtime_static)
# The sleep tests see the length the runtime asks of nanosleep (a seam in the test).
target_link_options(Services_test PRIVATE "LINKER:--wrap=nanosleep")
cpci_add_test(RuntimeThreads_test SOURCES Threads_test.cpp LIBS pxv_runtime_static LABELS threads)
