# The collecting side of the bridge: configuration, schemas, the collector with a fake link,
# the provider supervisor with real processes, and the program.
cpci_add_test(bridge_config_test SOURCES config_test.cpp LIBS cpci_bridge_core LABELS bridge)
target_compile_definitions(bridge_config_test PRIVATE CPCI_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
cpci_add_test(bridge_collector_test SOURCES collector_test.cpp LIBS cpci_bridge_core
    LABELS bridge)
cpci_add_test(bridge_supervisor_test SOURCES supervisor_test.cpp LIBS cpci_bridge_core
    LABELS "bridge;e2e")
target_compile_definitions(bridge_supervisor_test PRIVATE
    CPCI_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")

# The program as an operator runs it (pytest): --check, --once, statuses, examples, no orphans.
# Under a sanitizer the resident sizes say nothing (shadow memory, quarantine): not checked.
set(CPCI_BRIDGE_SANITIZED 0)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(CPCI_BRIDGE_SANITIZED 1)
endif()
if(TARGET cpci-bridge)
    add_test(NAME bridge_program
        COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
            ${CMAKE_CURRENT_SOURCE_DIR}/test_program.py)
    set_tests_properties(bridge_program PROPERTIES LABELS "bridge;e2e" TIMEOUT 300
        ENVIRONMENT "CPCI_BRIDGE=$<TARGET_FILE:cpci-bridge>;CPCI_EXEC=$<TARGET_FILE:cpci-exec>;CPCI_SOURCE_DIR=${PROJECT_SOURCE_DIR};CPCI_LIBRARY=$<TARGET_FILE:cpci>;PYTHONDONTWRITEBYTECODE=1;CPCI_SANITIZED=${CPCI_BRIDGE_SANITIZED}")
endif()
if(TARGET cpci-bridge)
    add_test(NAME bridge_prometheus_e2e
        COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
            ${CMAKE_CURRENT_SOURCE_DIR}/test_prometheus.py)
    set_tests_properties(bridge_prometheus_e2e PROPERTIES LABELS "bridge;e2e" TIMEOUT 300
        ENVIRONMENT "CPCI_BRIDGE=$<TARGET_FILE:cpci-bridge>;CPCI_EXEC=$<TARGET_FILE:cpci-exec>;CPCI_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()
# The recipes of docs/bridge.md as written, in a copy of examples/bridge (Prometheus, TLS with
# basic auth, gm_pmx_client in a private mount namespace: skipped where there is none). Not in
# the sanitizer builds: the Python recipe loads libcpci.so into an interpreter built without
# the sanitizer's runtime, and the page is the same page in every build.
if(TARGET cpci-bridge AND TARGET cpci-exec AND TARGET gm_pmx_client AND NOT CPCI_BRIDGE_SANITIZED)
    add_test(NAME bridge_doc_recipes
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/doc_test.sh ${PROJECT_SOURCE_DIR}
            $<TARGET_FILE:cpci-bridge> $<TARGET_FILE:cpci-exec> $<TARGET_FILE:gm_pmx_client>
            $<TARGET_FILE:cpci>)
    set_tests_properties(bridge_doc_recipes PROPERTIES LABELS "bridge;e2e" TIMEOUT 300
        SKIP_RETURN_CODE 77 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
