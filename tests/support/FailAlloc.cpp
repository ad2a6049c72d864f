#include "FailAlloc.h"

#include <stddef.h>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
}

namespace {

// Read from every allocating thread: atomics keep ThreadSanitizer quiet.
bool armed = false;
bool failing = false;
int remaining = 0;
int seen = 0;

// True when this allocation is to fail.
bool shouldFail() {
    if (!__atomic_load_n(&armed, __ATOMIC_ACQUIRE)) return false;
    __atomic_add_fetch(&seen, 1, __ATOMIC_RELAXED);
    if (!__atomic_load_n(&failing, __ATOMIC_RELAXED)) return false;
    return __atomic_sub_fetch(&remaining, 1, __ATOMIC_RELAXED) < 0;
}

void arm(bool fail, int okCount) {
    __atomic_store_n(&armed, false, __ATOMIC_RELEASE);
    __atomic_store_n(&seen, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&remaining, okCount, __ATOMIC_RELAXED);
    __atomic_store_n(&failing, fail, __ATOMIC_RELAXED);
    __atomic_store_n(&armed, true, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" {

void* __wrap_malloc(size_t size) {
    return shouldFail() ? nullptr : __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
    return shouldFail() ? nullptr : __real_calloc(count, size);
}

// A failing realloc leaves the block as it was, as the real one does.
void* __wrap_realloc(void* block, size_t size) {
    return shouldFail() ? nullptr : __real_realloc(block, size);
}

}  // extern "C"

namespace failalloc {

void failAfter(int okCount) {
    arm(true, okCount);
}

void countOnly() {
    arm(false, 0);
}

void disarm() {
    __atomic_store_n(&armed, false, __ATOMIC_RELEASE);
}

int attempts() {
    return __atomic_load_n(&seen, __ATOMIC_RELAXED);
}

}  // namespace failalloc
