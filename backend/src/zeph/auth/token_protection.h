// Per-user protection of tokens at rest: AES-256-GCM under a random key of this user, kept
// in a file of mode 0600 in a folder of mode 0700 ($XDG_CONFIG_HOME/com.norvu.phone, else
// ~/.config/com.norvu.phone). A protected value is stored as the marker "zephenc:v1:"
// followed by the base64 of nonce, cipher text and tag. The key is made only where none
// exists; a key file that exists but cannot be read is never replaced.
//
// Threading: used from the event loop only; the key is loaded at first use and cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zeph::auth {

inline constexpr std::string_view kProtectedMarker = "zephenc:v1:";

class TokenProtector {
 public:
  // key_dir: the folder of the key file; empty means the per-user default above.
  explicit TokenProtector(std::filesystem::path key_dir = {});

  // The protected form of `plain` ("" stays ""); nullopt when the key cannot be had or
  // encryption fails (the error text in *error).
  std::optional<std::string> protect(std::string_view plain, std::string* error = nullptr);
  // The plain token of a stored value: a protected value is decrypted ("" when it does not
  // decrypt with this user's key); a value without the marker is an older plain row and is
  // returned unchanged.
  std::string unprotect(std::string_view stored);

  static std::filesystem::path default_key_dir();
  const std::filesystem::path& key_dir() const { return key_dir_; }

 private:
  // Loads the key, creating it when none exists yet; false on failure.
  bool load_key(bool create, std::string* error);

  std::filesystem::path key_dir_;
  std::optional<std::string> key_;
};

}  // namespace zeph::auth
