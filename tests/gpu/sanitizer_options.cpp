// The sanitizers' allocators stop the process when an allocation is refused
// (a size past their maximum, 1 TiB); the system allocator returns null, and
// the device reports that as a failed check. A test asks for worker memory no
// allocator can give (batching_test.cpp), so the sanitizer builds of this
// program return null too.
#if defined(__SANITIZE_ADDRESS__)
#define VT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VT_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VT_TEST_TSAN 1
#endif
#endif

#ifdef VT_TEST_ASAN
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#ifdef VT_TEST_TSAN
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif
