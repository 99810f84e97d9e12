#include "zeph/auth/token_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zeph/auth/base64.h"

namespace zeph::auth {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyFileName = "token.key";

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// What reading the key file found.
struct KeyRead {
  enum class What { key, missing, unusable, error } what;
  std::string key;    // what == key
  std::string error;  // what == error
};

KeyRead read_key_file(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) {
    if (errno == ENOENT) return {KeyRead::What::missing, {}, {}};
    return {KeyRead::What::error, {}, errno_text("read key file")};
  }
  std::string key(kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {KeyRead::What::error, {}, errno_text("read key file")};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeySize) return {KeyRead::What::unusable, {}, {}};
  key.resize(kKeySize);
  ::fchmod(f.fd, 0600);
  return {KeyRead::What::key, std::move(key), {}};
}

}  // namespace

TokenProtector::TokenProtector(fs::path key_dir)
    : key_dir_(key_dir.empty() ? default_key_dir() : std::move(key_dir)) {}

fs::path TokenProtector::default_key_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "com.norvu.phone";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".config" / "com.norvu.phone";
}

bool TokenProtector::load_key(bool create, std::string* error) {
  if (key_) return true;
  const fs::path file = key_dir_ / kKeyFileName;
  auto found = read_key_file(file);
  if (found.what == KeyRead::What::key) {
    key_ = std::move(found.key);
    return true;
  }
  if (!create) return false;
  // A key that exists but cannot be read now (permissions, no descriptors left) is never
  // replaced: the rows it protects would be lost for good.
  if (found.what == KeyRead::What::error) {
    if (error) *error = found.error;
    return false;
  }

  std::error_code ec;
  fs::create_directories(key_dir_, ec);
  if (ec) {
    if (error) *error = "create key folder: " + ec.message();
    return false;
  }
  ::chmod(key_dir_.c_str(), 0700);

  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    if (error) *error = "random source failed";
    return false;
  }
  // Written to a private temporary file, then put in place, so that no reader ever sees a
  // partial key. A new key is linked in only where none exists (another process that made
  // one first wins, and its key is used); a key file of the wrong size is replaced.
  fs::path tmp = key_dir_ / (std::string(kKeyFileName) + ".tmp" + std::to_string(::getpid()));
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0) {
      if (error) *error = errno_text("create key file");
      return false;
    }
    ::fchmod(f.fd, 0600);
    if (::write(f.fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
        ::fsync(f.fd) != 0) {
      if (error) *error = errno_text("write key file");
      ::unlink(tmp.c_str());
      return false;
    }
  }
  const bool replace = found.what == KeyRead::What::unusable;
  const int rc = replace ? ::rename(tmp.c_str(), file.c_str()) : ::link(tmp.c_str(), file.c_str());
  const int put_errno = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (!replace && put_errno == EEXIST) {
      auto theirs = read_key_file(file);
      if (theirs.what == KeyRead::What::key) {
        key_ = std::move(theirs.key);
        return true;
      }
    }
    errno = put_errno;
    if (error) *error = errno_text("store key file");
    return false;
  }
  key_ = std::move(key);
  return true;
}

std::optional<std::string> TokenProtector::protect(std::string_view plain, std::string* error) {
  if (plain.empty()) return std::string();
  if (!load_key(true, error)) return std::nullopt;

  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, kNonceSize) != 1) {
    if (error) *error = "random source failed";
    return std::nullopt;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key_->data()), bytes) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                bytes + kNonceSize + plain.size()) == 1;
  if (!ok) {
    if (error) *error = "encryption failed";
    return std::nullopt;
  }
  return std::string(kProtectedMarker) + base64_encode(out);
}

std::string TokenProtector::unprotect(std::string_view stored) {
  if (stored.substr(0, kProtectedMarker.size()) != kProtectedMarker) return std::string(stored);
  auto raw = base64_decode(stored.substr(kProtectedMarker.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize || !load_key(false, nullptr)) return {};

  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  std::size_t cipher_len = raw->size() - kNonceSize - kTagSize;
  std::string plain(cipher_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key_->data()), bytes) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, bytes + kNonceSize,
                              static_cast<int>(cipher_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<unsigned char*>(bytes + kNonceSize + cipher_len)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) return {};
  return plain;
}

}  // namespace zeph::auth
