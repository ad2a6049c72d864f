// Which sanitizer a test binary is built with. GCC defines __SANITIZE_*__; Clang answers
// __has_feature. Tests that look at resident memory, count heap bytes or inject allocation
// failures need to know: the sanitizers' allocators map shadow memory, keep freed blocks in
// quarantine and replace malloc, so those checks say nothing under them.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define CPCI_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define CPCI_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(CPCI_TEST_ASAN)
#define CPCI_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(CPCI_TEST_TSAN)
#define CPCI_TEST_TSAN 1
#endif
#if __has_feature(memory_sanitizer)
#define CPCI_TEST_MSAN 1
#endif
#endif

#ifndef CPCI_TEST_ASAN
#define CPCI_TEST_ASAN 0
#endif
#ifndef CPCI_TEST_TSAN
#define CPCI_TEST_TSAN 0
#endif
#ifndef CPCI_TEST_MSAN
#define CPCI_TEST_MSAN 0
#endif

// Any sanitizer with its own allocator: resident size and allocation hooks are not ours.
#define CPCI_TEST_SANITIZED (CPCI_TEST_ASAN || CPCI_TEST_TSAN || CPCI_TEST_MSAN)
