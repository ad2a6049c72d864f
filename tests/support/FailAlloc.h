/*
 * Allocation failure on purpose, for tests of out-of-memory paths.
 *
 * A test binary that uses this seam is linked with --wrap for malloc, calloc, realloc, free and
 * the nothrow operator new (see FailAlloc.cmake: failalloc_attach(<target>)), so every call to
 * them from code linked into the binary (the object libraries under test, the test itself) goes
 * through the counters below. Allocations made inside shared libraries (the C++ runtime's
 * throwing operator new, libc's strdup) are not affected; frees of their blocks are counted.
 * It works under AddressSanitizer and ThreadSanitizer: the real allocator is the sanitizer's.
 *
 * Arm the seam only around the calls under test: gtest's own allocations would fail as well.
 */
#ifndef TESTS_SUPPORT_FAILALLOC_H_
#define TESTS_SUPPORT_FAILALLOC_H_

namespace failalloc {

// From now on the first `okCount` allocations succeed and every later one fails (returns null)
// until disarm(). okCount 0 makes the very next allocation fail. Also resets attempts() and
// frees().
void failAfter(int okCount);
// The same, but only that one allocation fails: every later one succeeds again, as when memory
// ran short for a moment.
void failOnce(int okCount);
// Counts allocations and frees without failing any. Resets attempts() and frees().
void countOnly();
// Stops failing and counting.
void disarm();
// Allocation attempts (malloc, calloc, realloc, nothrow new) seen since the seam was last armed.
int attempts();
// Blocks given to free() (null pointers not counted) since the seam was last armed.
int frees();
// Whether `block` was among the first 64 blocks given to free() since the seam was last armed.
bool wasFreed(const void* block);

// Arms the seam for one scope: FailScope fail(0) makes every allocation in the scope fail.
class FailScope {
  public:
    explicit FailScope(int okCount) { failAfter(okCount); }
    ~FailScope() { disarm(); }
    FailScope(const FailScope&) = delete;
    FailScope& operator=(const FailScope&) = delete;
};

// Makes only the allocation after `okCount` successes fail, for one scope.
class FailOnceScope {
  public:
    explicit FailOnceScope(int okCount) { failOnce(okCount); }
    ~FailOnceScope() { disarm(); }
    FailOnceScope(const FailOnceScope&) = delete;
    FailOnceScope& operator=(const FailOnceScope&) = delete;
};

// Counts allocations and frees in one scope without failing any.
class CountScope {
  public:
    CountScope() { countOnly(); }
    ~CountScope() { disarm(); }
    CountScope(const CountScope&) = delete;
    CountScope& operator=(const CountScope&) = delete;
};

}  // namespace failalloc

#endif  // TESTS_SUPPORT_FAILALLOC_H_
