#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// The 7-Zip and xdelta3 console programs that tests pack, unpack and make patches with: Debian's
// 7zz and xdelta3 on Linux; on Windows the 7z.exe and xdelta3.exe that scripts/setup-windows-deps
// builds from Debian's sources. A TestApp's PATH finds them too.
[[nodiscard]] std::filesystem::path seven_zip_program();
[[nodiscard]] std::filesystem::path xdelta3_program();

// A PATH for a test's launcher that finds the system's programs and the tests' 7-Zip and xdelta3.
[[nodiscard]] std::string tools_path();

// Puts at `program` a stand-in that, whatever its arguments, writes "{working folder}|{the arguments
// joined by spaces}" to `record` (whole or not at all) and ends: a /bin/sh script on Linux, a copy
// of the test child program told by a file beside it on Windows.
void write_recorder(const std::filesystem::path& program, const std::filesystem::path& record);

}  // namespace morvik::test
