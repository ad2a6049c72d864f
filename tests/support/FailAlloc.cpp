#include "FailAlloc.h"

#include <stddef.h>

#include <new>
#include <type_traits>

// _ZnwmRKSt9nothrow_t is operator new(size_t, const std::nothrow_t&), the name FailAlloc.cmake
// wraps; its m stands for a size_t that is unsigned long.
static_assert(std::is_same<size_t, unsigned long>::value, "size_t is mangled as m");

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);
void* __real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t& tag);
}

namespace {

// Read from every allocating thread: atomics keep ThreadSanitizer quiet.
bool armed = false;
bool failing = false;
bool once = false;  // only the allocation that takes `remaining` below 0 fails
int remaining = 0;
int seen = 0;
int freed = 0;
const int FREED_KEPT = 64;
const void* freedBlocks[FREED_KEPT];  // the first blocks freed since arming, `freed` of them

// True when this allocation is to fail.
bool shouldFail() {
    if (!__atomic_load_n(&armed, __ATOMIC_ACQUIRE)) return false;
    __atomic_add_fetch(&seen, 1, __ATOMIC_RELAXED);
    if (!__atomic_load_n(&failing, __ATOMIC_RELAXED)) return false;
    int left = __atomic_sub_fetch(&remaining, 1, __ATOMIC_RELAXED);
    return __atomic_load_n(&once, __ATOMIC_RELAXED) ? left == -1 : left < 0;
}

void arm(bool fail, bool failOnlyOne, int okCount) {
    __atomic_store_n(&armed, false, __ATOMIC_RELEASE);
    __atomic_store_n(&seen, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&freed, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&remaining, okCount, __ATOMIC_RELAXED);
    __atomic_store_n(&failing, fail, __ATOMIC_RELAXED);
    __atomic_store_n(&once, failOnlyOne, __ATOMIC_RELAXED);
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

void __wrap_free(void* block) {
    if (block != nullptr && __atomic_load_n(&armed, __ATOMIC_ACQUIRE)) {
        int n = __atomic_fetch_add(&freed, 1, __ATOMIC_RELAXED);
        if (n < FREED_KEPT) __atomic_store_n(&freedBlocks[n], block, __ATOMIC_RELAXED);
    }
    __real_free(block);
}

// new (std::nothrow) T: a failing one returns null before any constructor runs, as the real
// one does when memory is out.
void* __wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t& tag) {
    return shouldFail() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}

}  // extern "C"

namespace failalloc {

void failAfter(int okCount) {
    arm(true, false, okCount);
}

void failOnce(int okCount) {
    arm(true, true, okCount);
}

void countOnly() {
    arm(false, false, 0);
}

void disarm() {
    __atomic_store_n(&armed, false, __ATOMIC_RELEASE);
}

int attempts() {
    return __atomic_load_n(&seen, __ATOMIC_RELAXED);
}

int frees() {
    return __atomic_load_n(&freed, __ATOMIC_RELAXED);
}

bool wasFreed(const void* block) {
    int n = frees() < FREED_KEPT ? frees() : FREED_KEPT;
    for (int i = 0; i < n; ++i) {
        if (__atomic_load_n(&freedBlocks[i], __ATOMIC_RELAXED) == block) return true;
    }
    return false;
}

}  // namespace failalloc
