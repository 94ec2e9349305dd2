// Built into the test programs of an AddressSanitizer build, so that child
// processes the tests start with an environment of their own get them too.
// libsecret keeps a few one-time objects of its D-Bus proxies alive until the
// process ends, and GIO keeps 24 bytes of a connection attempt that found no
// Secret Service. Telling them by their stack needs the full unwinder: GLib is
// built without frame pointers, so the fast one stops at g_malloc.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libsecret-1.so.0\nleak:init_credential_store\n"; }
