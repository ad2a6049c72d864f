# failalloc_attach(<target>): links the allocation-failure seam into a test executable. Calls to
# malloc, calloc, realloc, free and the nothrow operator new (size_t, by its mangled name) from
# the objects linked into it go through tests/support/FailAlloc.
function(failalloc_attach target)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/FailAlloc.cpp)
    target_link_options(${target} PRIVATE
        "LINKER:--wrap=malloc" "LINKER:--wrap=calloc" "LINKER:--wrap=realloc"
        "LINKER:--wrap=free" "LINKER:--wrap=_ZnwmRKSt9nothrow_t")
endfunction()
