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
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/Threads_test.cpp)
    cpci_add_test(cpci_threads_test SOURCES Threads_test.cpp LIBS ${CORE_TEST_LIBS}
        LABELS threads)
endif()
