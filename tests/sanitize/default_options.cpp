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
extern "C" char const* __lsan_default_suppressions()
{
    return "";
}
