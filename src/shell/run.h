// Start-up: builds the application context on a thread of its own, creates the window shell and runs
// its loop on the main thread until the process ends.
#pragma once

namespace tolvaren::shell {

// The entry point after the process has started; calls run.
[[noreturn]] void app_main();

// Never returns: the process exits with the loop's exit code (0 when the window is closed) or ends
// on a start-up failure, whose text goes to the standard error stream.
[[noreturn]] void run();

} // namespace tolvaren::shell
