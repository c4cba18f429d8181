#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

// What the Linux and the Windows loopback listener do alike with a browser's connection; only the
// socket calls differ.

namespace morvik {

// The most of a request that is read: the request line and the headers a browser sends with it.
inline constexpr std::size_t kMaxLoopbackRequest = 8192;

// How long one wait on a socket lasts at most, until `deadline`: short, so that a stop request is
// seen within a moment.
[[nodiscard]] int loopback_wait_ms(std::chrono::steady_clock::time_point deadline);

// A browser's connection as read_request_start reads it. `wait_readable(ms)` waits up to `ms`
// milliseconds for bytes to read; `receive(buffer, most)` reads up to `most` bytes and returns how
// many came, 0 when none had come after all (try again), and less than 0 at the connection's end
// (closed or broken).
struct LoopbackConnectionIo {
  std::function<bool(int timeout_ms)> wait_readable;
  std::function<long(char* buffer, std::size_t most)> receive;
};

// The start of the request on `io`: read until its request line has ended (CR LF or a bare LF) or
// kMaxLoopbackRequest bytes have come, whichever is first. Nothing when no whole line came before
// `read_deadline` or a stop request, or before the connection ended: a silent connection (a
// browser's preconnect) or a broken one.
[[nodiscard]] std::optional<std::string> read_request_start(const LoopbackConnectionIo& io,
                                                            std::chrono::steady_clock::time_point read_deadline,
                                                            const std::stop_token& stop);

}  // namespace morvik
