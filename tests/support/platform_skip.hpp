#pragma once

#include <gtest/gtest.h>

// For a test that exercises something only Linux has (FIFOs, /dev/zero, POSIX modes, shell scripts
// as stand-in programs...). On Windows the test skips itself, naming what it needs; on Linux this
// is nothing and the test runs as written. Put it first in the test body, and keep the Linux-only
// lines that would not compile for Windows inside #ifndef _WIN32.
#ifdef _WIN32
#define MORVIK_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "not on Windows: " << (reason)
#else
#define MORVIK_SKIP_ON_WINDOWS(reason) static_cast<void>(reason)
#endif

namespace morvik::test {

// Why tests that pack or unpack real archives, or make real delta patches, skip on Windows: they
// run Debian's 7-Zip and xdelta3, which the Windows test run does not have.
inline constexpr const char* kNoSevenZip = "needs 7-Zip (7zz), a Linux program here";
inline constexpr const char* kNoXdelta3 = "needs xdelta3, a Linux program here";

}  // namespace morvik::test
