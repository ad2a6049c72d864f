# Tests of the client library's core: socket transport, connection and registration, request
# intake, data responses, requests, events and task results, several threads answering, and
# the C interface of the shared library.
include(${CMAKE_SOURCE_DIR}/tests/support/FailAlloc.cmake)
set(CORE_TEST_LIBS cpci_core cpci_xml cpci_base pxv_runtime_static cpci_test_agent)

cpci_add_test(cpci_socket_test SOURCES ClientSocket_test.cpp LIBS ${CORE_TEST_LIBS})
foreach(t Connection Intake Responses Requests)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t}_test.cpp)
        cpci_add_test(cpci_${t}_test SOURCES ${t}_test.cpp LIBS ${CORE_TEST_LIBS})
        failalloc_attach(cpci_${t}_test)
    endif()
endforeach()
cpci_add_test(cpci_hostile_agent_test SOURCES HostileAgent_test.cpp LIBS ${CORE_TEST_LIBS})
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/Threads_test.cpp)
    cpci_add_test(cpci_threads_test SOURCES Threads_test.cpp LIBS ${CORE_TEST_LIBS}
        LABELS threads)
endif()

# The C interface from a C99 translation unit, linked against the shared library.
add_executable(cpci_c_api_test c_api_test.c)
target_link_libraries(cpci_c_api_test PRIVATE cpci cpci_warnings)
set_target_properties(cpci_c_api_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF)
add_test(NAME cpci_c_api_test COMMAND cpci_c_api_test)
set_tests_properties(cpci_c_api_test PROPERTIES ENVIRONMENT "PXV_SLEEP_UNIT_MS=1")

# The shared library exports exactly the functions that cpci.h declares, with plain C names.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/check_exports.sh [=[
set -eu
expected=$(grep -o '\bcp_[A-Za-z]*(' "$1" | tr -d '(' | sort -u)
actual=$(nm -D --defined-only "$2" | awk 'NF == 3 { print $3 }' | sed 's/@.*//' | sort -u)
if [ "$expected" != "$actual" ]; then
    echo "exported symbols differ from the declarations in cpci.h:"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
echo "$(echo "$actual" | wc -l) exported cp_* functions match cpci.h"
]=])
add_test(NAME cpci_exports_test
    COMMAND bash ${CMAKE_CURRENT_BINARY_DIR}/check_exports.sh ${CMAKE_SOURCE_DIR}/cpci/cpci.h
        $<TARGET_FILE:cpci>)

# The texts of the result codes.
cpci_add_test(cpci_error_text_test SOURCES ErrorText_test.cpp LIBS cpci_errortext
    LABELS threads)
