# The collecting side of the bridge: configuration, schemas, the collector with a fake link,
# the provider supervisor with real processes, and the program.
cpci_add_test(bridge_config_test SOURCES config_test.cpp LIBS cpci_bridge_core LABELS bridge)
cpci_add_test(bridge_collector_test SOURCES collector_test.cpp LIBS cpci_bridge_core
    LABELS bridge)
cpci_add_test(bridge_supervisor_test SOURCES supervisor_test.cpp LIBS cpci_bridge_core
    LABELS "bridge;e2e")
target_compile_definitions(bridge_supervisor_test PRIVATE
    CPCI_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
