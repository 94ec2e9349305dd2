// Built into the test programs of a sanitizer build. libsecret keeps a few
// one-time objects of its D-Bus proxies alive until the process ends; the
// list is compiled in so that child processes the tests start get it too.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsecret-1.so.0\n"; }
