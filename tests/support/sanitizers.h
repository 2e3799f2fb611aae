// What a sanitizer build changes for tests, decided once for GCC (__SANITIZE_*__) and clang
// (__has_feature):
//   QEN_TEST_SANITIZED_ALLOCATOR  the allocator is the sanitizer's own (address, thread or memory
//                                 sanitizer): malloc and friends cannot be replaced by a test, and
//                                 an address-space limit would starve the sanitizer itself;
//   QEN_TEST_THREAD_SANITIZER     the thread sanitizer runs (everything is many times slower).
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEN_TEST_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QEN_TEST_SANITIZED_ALLOCATOR 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QEN_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEN_TEST_THREAD_SANITIZER 1
#endif
#endif
