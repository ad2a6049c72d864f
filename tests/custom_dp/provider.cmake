# Tests of the provider program gm_pmx_client, all labelled "provider"; the end-to-end cases
# also "e2e".
set(GM_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR})

# The reader against a scripted cp_SetAttributeValues: built from the reader's source alone.
cpci_add_test(gm_reader_fake_test
    SOURCES ${GM_TEST_DIR}/gm_reader_fake_test.cpp ${CMAKE_SOURCE_DIR}/custom_dp/gm_reader.cpp
    LIBS pxv_runtime_static LABELS provider)
target_include_directories(gm_reader_fake_test PRIVATE ${CMAKE_SOURCE_DIR}/custom_dp
    ${CMAKE_SOURCE_DIR}/cpci)

cpci_add_test(gm_script_test SOURCES ${GM_TEST_DIR}/gm_script_test.cpp LIBS gm_pmx
    LABELS provider)

# In-process tests that talk to the scripted agent through the real library.
foreach(t gm_reader_test gm_cycle_test gm_client_test)
    cpci_add_test(${t} SOURCES ${GM_TEST_DIR}/${t}.cpp LIBS gm_pmx cpci_test_agent
        LABELS provider)
endforeach()
# The reader's handling of an answer the library cannot hold is tested with failing allocations.
include(${CMAKE_SOURCE_DIR}/tests/support/FailAlloc.cmake)
failalloc_attach(gm_reader_test)

# The real program against the scripted agent, each case in a private mount namespace.
cpci_add_test(gm_e2e_test SOURCES ${GM_TEST_DIR}/gm_e2e_test.cpp LIBS cpci_test_agent
    LABELS e2e provider)
add_dependencies(gm_e2e_test gm_pmx_client)
target_compile_definitions(gm_e2e_test PRIVATE GM_PMX_CLIENT="$<TARGET_FILE:gm_pmx_client>")
