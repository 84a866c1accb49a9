// Which sanitizer this unit is built with, 1 or 0 each. GCC names each in a
// macro of its own; clang defines none of those and answers __has_feature
// instead, so a test of the macros alone misses every clang build.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TBX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TBX_UNDER_ASAN 1
#endif
#endif
#ifndef TBX_UNDER_ASAN
#define TBX_UNDER_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define TBX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TBX_UNDER_TSAN 1
#endif
#endif
#ifndef TBX_UNDER_TSAN
#define TBX_UNDER_TSAN 0
#endif
