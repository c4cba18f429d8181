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
