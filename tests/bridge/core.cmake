# The collecting side of the bridge: configuration, schemas, the collector with a fake link,
# the provider supervisor with real processes, and the program.
cpci_add_test(bridge_collector_test SOURCES collector_test.cpp LIBS cpci_bridge_core
    LABELS bridge)
