/*
 * Allocation failure on purpose, for tests of out-of-memory paths.
 *
 * A test binary that uses this seam is linked with --wrap for malloc, calloc and realloc (see
 * FailAlloc.cmake: failalloc_attach(<target>)), so every call to them from code linked into the
 * binary (the object libraries under test, the test itself) goes through the counters below.
 * Allocations made inside shared libraries (the C++ runtime, libc's strdup) are not affected.
 * It works under AddressSanitizer and ThreadSanitizer: the real allocator is the sanitizer's.
 *
 * Arm the seam only around the calls under test: gtest's own allocations would fail as well.
 */
#ifndef TESTS_SUPPORT_FAILALLOC_H_
#define TESTS_SUPPORT_FAILALLOC_H_

namespace failalloc {

// From now on the first `okCount` allocations succeed and every later one fails (returns null)
// until disarm(). okCount 0 makes the very next allocation fail. Also resets attempts().
void failAfter(int okCount);
// Counts allocations without failing any. Resets attempts().
void countOnly();
// Stops failing and counting.
void disarm();
// Allocation attempts (malloc, calloc, realloc) seen since the seam was last armed.
int attempts();

// Arms the seam for one scope: FailScope fail(0) makes every allocation in the scope fail.
class FailScope {
  public:
    explicit FailScope(int okCount) { failAfter(okCount); }
    ~FailScope() { disarm(); }
    FailScope(const FailScope&) = delete;
    FailScope& operator=(const FailScope&) = delete;
};

// Counts allocations in one scope without failing any.
class CountScope {
  public:
    CountScope() { countOnly(); }
    ~CountScope() { disarm(); }
    CountScope(const CountScope&) = delete;
    CountScope& operator=(const CountScope&) = delete;
};

}  // namespace failalloc

#endif  // TESTS_SUPPORT_FAILALLOC_H_
