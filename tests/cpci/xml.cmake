# Tests of the XML parser, its handler interface and the agent message interpreter.
set(XML_TEST_LIBS cpci_xml cpci_base pxv_runtime_static)

cpci_add_test(cpci_parser_test
    SOURCES Parser_test.cpp
    LIBS ${XML_TEST_LIBS})

cpci_add_test(cpci_client_request_handler_test
    SOURCES ClientRequestXMLHandler_test.cpp
    LIBS ${XML_TEST_LIBS})
target_compile_definitions(cpci_client_request_handler_test PRIVATE
    CPCI_MESSAGE_CORPUS="${CMAKE_SOURCE_DIR}/fuzz/corpus/message")

# The differential test compares the parser's events with expat's on generated documents.
find_package(EXPAT REQUIRED)
cpci_add_test(cpci_xml_differential_test
    SOURCES XmlDifferential_test.cpp
    LIBS ${XML_TEST_LIBS} EXPAT::EXPAT)

# Allocation failures in the message path; replaces malloc, so it gets its own binary.
cpci_add_test(cpci_xml_allocation_test
    SOURCES XmlAllocation_test.cpp
    LIBS ${XML_TEST_LIBS})
