// The Discord client's frames come from whatever program listens on its socket. The input is the
// byte stream such a peer sends; frames are read from it until one fails. Checked for every input:
// a length over 64 KiB is refused before a read of that size is asked for, and no payload, however
// deep or broken its JSON, brings the reader down.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launch/rich_presence.hpp"
#include "platform/local_ipc.hpp"

namespace {

class BytesChannel final : public morvik::LocalChannel {
 public:
  explicit BytesChannel(std::string_view bytes) : m_bytes(bytes) {}
  bool write_all(std::string_view, std::chrono::milliseconds) override { return true; }
  std::optional<std::string> read_exact(std::size_t size, std::chrono::milliseconds) override {
    if (size > morvik::kMaxIpcPayload) std::abort();  // a refused length reached the read
    if (size > m_bytes.size()) return std::nullopt;
    std::string out(m_bytes.substr(0, size));
    m_bytes.remove_prefix(size);
    return out;
  }

 private:
  std::string_view m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesChannel channel(std::string_view(reinterpret_cast<const char*>(data), size));
  for (int i = 0; i < 64; ++i) {
    if (!morvik::read_ipc_frame(channel, std::chrono::milliseconds(1))) break;
  }
  return 0;
}
