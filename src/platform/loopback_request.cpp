#include "platform/loopback_request.hpp"

#include <algorithm>
#include <array>

namespace morvik {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

}  // namespace

int loopback_wait_ms(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, kWaitSlice.count()));
}

std::optional<std::string> read_request_start(const LoopbackConnectionIo& io, SteadyClock::time_point read_deadline,
                                              const std::stop_token& stop) {
  std::string request;
  while (request.size() < kMaxLoopbackRequest && request.find('\n') == std::string::npos) {
    if (stop.stop_requested() || SteadyClock::now() >= read_deadline) break;
    if (!io.wait_readable(loopback_wait_ms(read_deadline))) continue;
    std::array<char, 2048> buffer{};
    const long got = io.receive(buffer.data(), std::min(buffer.size(), kMaxLoopbackRequest - request.size()));
    if (got == 0) continue;
    if (got < 0) break;
    request.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (request.find('\n') == std::string::npos && request.size() < kMaxLoopbackRequest) return std::nullopt;
  return request;
}

}  // namespace morvik
