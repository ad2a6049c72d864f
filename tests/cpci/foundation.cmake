# Tests of the foundation containers: PXV::String, List, HashMap. Each links the allocation
# failure seam so that out-of-memory paths are exercised on purpose.
include(${CMAKE_SOURCE_DIR}/tests/support/FailAlloc.cmake)

foreach(t String_test List_test HashMap_test)
    cpci_add_test(${t} SOURCES ${t}.cpp LIBS cpci_base pxv_runtime_static)
    failalloc_attach(${t})
endforeach()
