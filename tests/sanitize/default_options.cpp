// The sanitizer runtimes' defaults for the test binaries of a sanitizer build, compiled into each
// of them so that a binary run by hand behaves as it does under CTest: the first report of either
// sanitizer ends the run with a failure, and leaks are reported when the binary exits. ASAN_OPTIONS,
// UBSAN_OPTIONS and LSAN_OPTIONS still override them.

extern "C" char const* __asan_default_options()
{
    return "halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1";
}

extern "C" char const* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

// Leaks that are not ours, one per line: "leak:<frame>". Each needs a reason.
// - libglib: the keyring's synchronous calls run GLib's own main-loop machinery on the runtime's worker
//   threads, and GLib keeps small per-thread and once-only blocks there (seen intermittently as a few
//   pointer-sized g_malloc0 blocks after a failed keyring write). GLib is built without frame
//   pointers, so the stacks end inside it; every GLib object the client itself holds is released.
extern "C" char const* __lsan_default_suppressions()
{
    return "leak:libglib-2.0.so\n";
}
