# The bridge's serving side: writers and naming as tables of cases (every exposition also
# checked by promtool), the web configuration and basic auth, the HTTP server over a fake
# backend, hostile clients, TLS with curl, and the real Prometheus scraping it.
if(NOT CPCI_BRIDGE_WEB)
    return()
endif()
find_program(CPCI_PROMTOOL promtool)
if(NOT CPCI_PROMTOOL)
    message(FATAL_ERROR "The bridge's tests need promtool: install Debian's prometheus "
        "(tools/install-deps.sh test)")
endif()

cpci_add_test(bridge_writers_test SOURCES writers_test.cpp LIBS cpci_bridge_writers
    LABELS bridge)
target_compile_definitions(bridge_writers_test PRIVATE CPCI_PROMTOOL="${CPCI_PROMTOOL}")
