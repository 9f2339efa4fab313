// Which debugging runtimes this translation unit is built for. The hooks are
// only referenced when the matching sanitizer is on, so normal builds need no
// sanitizer runtime.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define FIBERS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBERS_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define FIBERS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FIBERS_TSAN 1
#endif
#endif

#ifndef FIBERS_ASAN
#define FIBERS_ASAN 0
#endif
#ifndef FIBERS_TSAN
#define FIBERS_TSAN 0
#endif

#if FIBERS_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if FIBERS_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define FIBERS_VALGRIND 1
#endif
#endif
#ifndef FIBERS_VALGRIND
#define FIBERS_VALGRIND 0
#endif
