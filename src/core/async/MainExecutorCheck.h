#pragma once

namespace quorvel {

// Stops the process with a message naming `function` unless the calling thread runs work of the main executor.
void checkOnMainExecutor(const char* function);

}  // namespace quorvel

// For functions whose state only the main executor may touch. Checked in debug and sanitizer builds.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEL_ASSERT_ON_MAIN_EXECUTOR() ::quorvel::checkOnMainExecutor(__func__)
#else
#define QUORVEL_ASSERT_ON_MAIN_EXECUTOR() ((void)0)
#endif
