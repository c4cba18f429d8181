#include "platform/process_runner.hpp"

namespace morvik {

void LineSplitter::feed(std::string_view bytes, const Sink& sink) {
  for (const char c : bytes) {
    if (c == '\n' || c == '\r') {
      if (!m_pending.empty()) sink(m_pending);
      m_pending.clear();
      continue;
    }
    m_pending += c;
    if (m_pending.size() == kMaxLine) {
      sink(m_pending);
      m_pending.clear();
    }
  }
}

void LineSplitter::finish(const Sink& sink) {
  if (!m_pending.empty()) sink(m_pending);
  m_pending.clear();
}

}  // namespace morvik
