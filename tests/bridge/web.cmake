# The bridge's serving side: writers and naming as tables of cases (every exposition also
# checked by promtool), the web configuration and basic auth, the HTTP server over a fake
# backend, hostile clients, TLS with curl, and the real Prometheus scraping it.
if(NOT CPCI_BRIDGE_WEB)
    return()
endif()
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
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

cpci_add_test(bridge_http_test SOURCES http_test.cpp LIBS cpci_bridge_web ZLIB::ZLIB
    LABELS "bridge;threads")

cpci_add_test(bridge_web_config_test SOURCES web_config_test.cpp LIBS cpci_bridge_web
    LABELS bridge)
target_compile_definitions(bridge_web_config_test PRIVATE
    CPCI_MAKE_TEST_CERTS="${CMAKE_CURRENT_SOURCE_DIR}/make_test_certs.sh")

# Real clients against the fixture server: curl with TLS and basic auth, Prometheus scraping
# it in both formats, with TLS and basic auth, and with a timeout shorter than a collection.
set(CPCI_PYTHON3 /usr/bin/python3 CACHE FILEPATH "The Python 3 that runs the tests")
find_program(CPCI_PROMETHEUS prometheus REQUIRED)
find_program(CPCI_CURL curl REQUIRED)
find_program(CPCI_OPENSSL openssl REQUIRED)
add_test(NAME bridge_web_e2e
    COMMAND ${CPCI_PYTHON3} -m pytest -q -p no:cacheprovider
        ${CMAKE_CURRENT_SOURCE_DIR}/test_web_e2e.py)
set_tests_properties(bridge_web_e2e PROPERTIES
    LABELS "bridge;e2e"
    TIMEOUT 300
    ENVIRONMENT_MODIFICATION
        "BRIDGE_WEB_FIXTURE=set:$<TARGET_FILE:bridge_web_fixture_server>;BRIDGE_PROMETHEUS=set:${CPCI_PROMETHEUS};BRIDGE_CURL=set:${CPCI_CURL};BRIDGE_MAKE_TEST_CERTS=set:${CMAKE_CURRENT_SOURCE_DIR}/make_test_certs.sh;PYTHONDONTWRITEBYTECODE=set:1")

cpci_add_test(bridge_hostile_test SOURCES hostile_test.cpp LIBS ZLIB::ZLIB Threads::Threads
    LABELS "bridge;e2e")
target_compile_definitions(bridge_hostile_test PRIVATE
    CPCI_BRIDGE_FIXTURE="$<TARGET_FILE:bridge_web_fixture_server>")
add_dependencies(bridge_hostile_test bridge_web_fixture_server)

# Events, /probe, reload, the landing page and the textfile over the fake backend.
cpci_add_test(bridge_ops_test SOURCES ops_test.cpp LIBS cpci_bridge_web LABELS "bridge;threads")

# The textfile read back by node_exporter, a renewed certificate, the stream and /probe through
# curl; and the landing page in headless chromium (skipped with a message without it).
find_program(CPCI_NODE_EXPORTER prometheus-node-exporter REQUIRED)
add_test(NAME bridge_ops_e2e
    COMMAND ${CPCI_PYTHON3} -m pytest -q -p no:cacheprovider
        ${CMAKE_CURRENT_SOURCE_DIR}/test_ops_e2e.py)
set_tests_properties(bridge_ops_e2e PROPERTIES
    LABELS "bridge;e2e"
    TIMEOUT 300
    ENVIRONMENT_MODIFICATION
        "BRIDGE_WEB_FIXTURE=set:$<TARGET_FILE:bridge_web_fixture_server>;BRIDGE_NODE_EXPORTER=set:${CPCI_NODE_EXPORTER};BRIDGE_CURL=set:${CPCI_CURL};BRIDGE_MAKE_TEST_CERTS=set:${CMAKE_CURRENT_SOURCE_DIR}/make_test_certs.sh;PYTHONDONTWRITEBYTECODE=set:1")
find_program(CPCI_CHROMIUM chromium)
add_test(NAME bridge_landing_chromium
    COMMAND ${CPCI_PYTHON3} -m pytest -q -rs -p no:cacheprovider
        ${CMAKE_CURRENT_SOURCE_DIR}/test_landing_chromium.py)
set_tests_properties(bridge_landing_chromium PROPERTIES
    LABELS "bridge;e2e"
    TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "SKIPPED"
    ENVIRONMENT_MODIFICATION
        "BRIDGE_WEB_FIXTURE=set:$<TARGET_FILE:bridge_web_fixture_server>;BRIDGE_CHROMIUM=set:${CPCI_CHROMIUM};BRIDGE_TEST_OUTPUT=set:${CMAKE_CURRENT_BINARY_DIR}/landing_chromium;BRIDGE_MAKE_TEST_CERTS=set:${CMAKE_CURRENT_SOURCE_DIR}/make_test_certs.sh;PYTHONDONTWRITEBYTECODE=set:1")
