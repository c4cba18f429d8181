#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

#include "common/crypto.hpp"

namespace morvik::crypto {

struct Hash::State {
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context{EVP_MD_CTX_new()};
  bool ok = false;
};

Hash::Hash(Algorithm algorithm) : m_state(std::make_unique<State>()) {
  const EVP_MD* md = algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256();
  m_state->ok = m_state->context && EVP_DigestInit_ex(m_state->context.get(), md, nullptr) == 1;
}

Hash::~Hash() = default;

void Hash::update(const void* data, std::size_t size) {
  m_state->ok = m_state->ok && EVP_DigestUpdate(m_state->context.get(), data, size) == 1;
}

std::optional<std::string> Hash::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!m_state->ok || EVP_DigestFinal_ex(m_state->context.get(), digest.data(), &size) != 1) return std::nullopt;
  m_state->ok = false;
  return to_hex(digest.data(), size);
}

bool random_fill(void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    const int piece = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(bytes, piece) != 1) return false;
    bytes += piece;
    size -= static_cast<std::size_t>(piece);
  }
  return true;
}

}  // namespace morvik::crypto
