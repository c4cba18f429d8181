#include "common/sha256.hpp"

#include "common/crypto.hpp"
#include "common/path_text.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace morvik {

std::string crypto::to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0F]);
  }
  return out;
}

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

using Digest = crypto::Hash;

}  // namespace

std::optional<std::string> sha256_file(const std::filesystem::path& file) {
  constexpr std::size_t kBlock = 1 << 20;
  // Regular files only: reading a FIFO or a device could wait, or go on, for ever.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const std::unique_ptr<std::FILE, FileCloser> in(open_c_file(file, "rb"));
  if (!in) return std::nullopt;
  std::setvbuf(in.get(), nullptr, _IONBF, 0);  // whole blocks go straight into our buffer
  // A buffer as large as the file needs (one byte more, to see its end at once), never zero-filled:
  // many small files (plugins, scripts) would otherwise each map, fault in and free a whole block,
  // and parallel hashing would queue on the memory map's lock.
  const auto size = std::filesystem::file_size(file, ec);
  const std::size_t length = ec ? kBlock : static_cast<std::size_t>(std::clamp<std::uintmax_t>(size + 1, 4096, kBlock));
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]);
  Digest hash;
  for (;;) {
    const std::size_t got = std::fread(buffer.get(), 1, length, in.get());
    if (got > 0) hash.update(buffer.get(), got);
    if (got < length) {
      if (std::ferror(in.get()) != 0) return std::nullopt;
      if (std::feof(in.get()) != 0) break;
    }
  }
  return hash.finish();
}

struct Sha256Stream::State {
  Digest digest;
};

Sha256Stream::Sha256Stream() : m_state(std::make_unique<State>()) {}
Sha256Stream::~Sha256Stream() = default;
void Sha256Stream::update(std::string_view bytes) { m_state->digest.update(bytes.data(), bytes.size()); }
std::optional<std::string> Sha256Stream::finish() { return m_state->digest.finish(); }
void Sha256Stream::reset() { m_state = std::make_unique<State>(); }

struct FileTailSha256::State {
  explicit State(const std::filesystem::path& file, std::uint64_t already) : in(file, std::ios::binary), written(already) {}

  void run() {
    std::vector<char> block(1 << 20);
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return ending || restart || (read < written && !failed); });
      if (ending) return;
      if (restart) {
        digest.reset();
        read = 0;
        failed = false;  // a kept part that could not be read no longer matters
        restart = false;
        changed.notify_all();
        continue;
      }
      const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), written - read));
      const std::uint64_t at = read;
      reading = true;
      lock.unlock();
      in.clear();
      in.seekg(static_cast<std::streamoff>(at));
      const bool got = static_cast<bool>(in.read(block.data(), want));
      if (got) digest.update(std::string_view(block.data(), static_cast<std::size_t>(want)));
      lock.lock();
      reading = false;
      changed.notify_all();
      if (restart) continue;  // those bytes belonged to the file before it was emptied
      if (got) {
        read = at + static_cast<std::uint64_t>(want);
      } else {
        failed = true;
      }
      changed.notify_all();
    }
  }

  std::ifstream in;
  Sha256Stream digest;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  bool restart = false;
  bool failed = false;
  bool ending = false;
  bool reading = false;  // the worker holds bytes it has not added yet
  std::thread worker;
};

FileTailSha256::FileTailSha256(const std::filesystem::path& file, std::uint64_t written)
    : m_state(std::make_unique<State>(file, written)) {
  m_state->worker = std::thread([state = m_state.get()] { state->run(); });
}

FileTailSha256::~FileTailSha256() {
  {
    const std::scoped_lock lock(m_state->mutex);
    m_state->ending = true;
  }
  m_state->changed.notify_all();
  m_state->worker.join();
}

void FileTailSha256::written(std::uint64_t total) {
  {
    const std::scoped_lock lock(m_state->mutex);
    m_state->written = total;
  }
  m_state->changed.notify_all();
}

void FileTailSha256::restart() {
  std::unique_lock lock(m_state->mutex);
  m_state->restart = true;
  m_state->written = 0;
  m_state->changed.notify_all();
  m_state->changed.wait(lock, [&] { return !m_state->restart; });
}

std::optional<std::string> FileTailSha256::finish(std::uint64_t total) {
  std::unique_lock lock(m_state->mutex);
  m_state->written = total;
  m_state->changed.notify_all();
  // More bytes announced earlier than `total` means the file is not what the writer says.
  m_state->changed.wait(lock, [&] { return (m_state->read >= total && !m_state->reading) || m_state->failed; });
  if (m_state->failed || m_state->read != total) return std::nullopt;
  return m_state->digest.finish();
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string sha256_hex(std::string_view bytes) {
  Digest hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish().value_or("");
}

std::string sha1_hex(std::string_view bytes) {
  Digest hash(crypto::Algorithm::sha1);
  hash.update(bytes.data(), bytes.size());
  return hash.finish().value_or("");
}

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace morvik
