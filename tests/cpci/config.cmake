# Tests of the configuration map (ConfigData). The map is a process global that cannot return to
# environment mode, so environment-mode tests run in their own binary (config_env_test) and the
# concurrent test in another (label "threads": CI runs it under ThreadSanitizer).
include(${CMAKE_SOURCE_DIR}/tests/support/FailAlloc.cmake)

set(CONFIG_TEST_LIBS cpci_config cpci_base pxv_runtime_static)

cpci_add_test(config_test SOURCES ConfigData_test.cpp LIBS ${CONFIG_TEST_LIBS})
failalloc_attach(config_test)

# Has its own main: it re-executes itself with AGENT_BIN_DIR and friends set at process start.
cpci_add_test(config_env_test SOURCES ConfigEnv_test.cpp LIBS ${CONFIG_TEST_LIBS})

cpci_add_test(config_threads_test SOURCES ConfigThreads_test.cpp LIBS ${CONFIG_TEST_LIBS}
    LABELS threads)
