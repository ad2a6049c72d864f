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

# The server over the fake backend, as a process (curl, Prometheus, hostile clients).
add_executable(bridge_web_fixture_server web_fixture_server.cpp)
target_include_directories(bridge_web_fixture_server PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bridge_web_fixture_server PRIVATE cpci_bridge_web cpci_warnings)
