#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <climits>

#include "common/crypto.hpp"

namespace morvik::crypto {

// The algorithm providers are opened once and shared: BCrypt allows concurrent hashes on one
// provider, and opening one costs far more than a small file's digest.
namespace {

BCRYPT_ALG_HANDLE provider(Algorithm algorithm) {
  static const BCRYPT_ALG_HANDLE sha1 = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    return BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA1_ALGORITHM, nullptr, 0) >= 0 ? handle : nullptr;
  }();
  static const BCRYPT_ALG_HANDLE sha256 = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    return BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 ? handle : nullptr;
  }();
  return algorithm == Algorithm::sha1 ? sha1 : sha256;
}

}  // namespace

struct Hash::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG size = 0;
  bool ok = false;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Hash::Hash(Algorithm algorithm) : m_state(std::make_unique<State>()) {
  const BCRYPT_ALG_HANDLE alg = provider(algorithm);
  m_state->size = algorithm == Algorithm::sha1 ? 20 : 32;
  m_state->ok = alg != nullptr && BCryptCreateHash(alg, &m_state->hash, nullptr, 0, nullptr, 0, 0) >= 0;
}

Hash::~Hash() = default;

void Hash::update(const void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (m_state->ok && size > 0) {
    const ULONG piece = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    m_state->ok = BCryptHashData(m_state->hash, bytes, piece, 0) >= 0;
    bytes += piece;
    size -= piece;
  }
}

std::optional<std::string> Hash::finish() {
  std::array<unsigned char, 32> digest{};
  if (!m_state->ok || BCryptFinishHash(m_state->hash, digest.data(), m_state->size, 0) < 0) return std::nullopt;
  m_state->ok = false;
  return to_hex(digest.data(), m_state->size);
}

bool random_fill(void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(data);
  while (size > 0) {
    const ULONG piece = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
    bytes += piece;
    size -= piece;
  }
  return true;
}

}  // namespace morvik::crypto
