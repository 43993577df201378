#include "platform/sha1.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qv::platform {

namespace {

constexpr std::size_t kFilePiece = 256 * 1024;

}  // namespace

struct Sha1::State {
  EVP_MD_CTX* context = nullptr;
};

Sha1::Sha1() : state_(new State) {
  state_->context = EVP_MD_CTX_new();
  // Only allocation can fail here; without a context no digest can be made.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha1(), nullptr) != 1) {
    std::abort();
  }
}

Sha1::~Sha1() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Sha1::update(const void* bytes, std::size_t size) {
  if (size != 0) EVP_DigestUpdate(state_->context, bytes, size);
}

Sha1Digest Sha1::final() {
  Sha1Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  EVP_DigestInit_ex(state_->context, EVP_sha1(), nullptr);
  return digest;
}

Sha1Digest sha1Of(std::string_view bytes) {
  Sha1 hasher;
  hasher.update(bytes);
  return hasher.final();
}

std::optional<Sha1Digest> sha1OfFile(const std::string& path, const std::function<bool()>& stop,
                                     std::uint64_t* size) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // Non-blocking open: a FIFO in a file's place must not stall the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Sha1 hasher;
  std::vector<std::uint8_t> piece(kFilePiece);
  std::uint64_t total = 0;
  for (;;) {
    if (stop && stop()) {
      ::close(fd);
      return std::nullopt;
    }
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    hasher.update(piece.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (size) *size = total;
  return hasher.final();
}

}  // namespace qv::platform
