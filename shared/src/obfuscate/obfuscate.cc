#include "shared/src/obfuscate/obfuscate.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <mutex>
#include <optional>

#include "shared/src/text/text.h"

namespace qf {
namespace {

constexpr std::string_view kKeyText =
#include "shared/src/obfuscate/key_text.inc"
    ;
static_assert(kKeyText.size() == 450, "the key text is 450 bytes");

// Takes the reasons for a failed digest off this thread's libcrypto error
// queue. With a fixed algorithm a digest fails for want of memory, or
// because the library cannot do SHA-256 at all (no provider that offers
// it). A failed allocation shows as a malloc failure, as a failed
// initialisation of the digest, or as nothing where libcrypto records no
// reason for it; a missing algorithm as "unsupported" alone. Only that is
// taken for a broken library.
RevealError digest_failure() {
  bool memory = false;
  bool unsupported = false;
  std::string first;
  while (const unsigned long error = ERR_get_error()) {
    const int reason = ERR_GET_REASON(error);
    memory = memory || reason == ERR_R_MALLOC_FAILURE;
    unsupported = unsupported || reason == ERR_R_UNSUPPORTED ||
                  (ERR_GET_LIB(error) == ERR_LIB_EVP && reason == EVP_R_UNSUPPORTED_ALGORITHM);
    if (first.empty()) {
      char text[256];
      ERR_error_string_n(error, text, sizeof text);
      first = text;
    }
  }
  std::string message = "SHA-256 digest failed";
  if (!first.empty()) message += ": " + first;
  return {.out_of_memory = memory || !unsupported, .message = std::move(message)};
}

}  // namespace

std::expected<PatternKey, RevealError> sha256(std::span<const std::uint8_t> bytes) {
  PatternKey digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(),
                 nullptr) != 1) {
    return std::unexpected(digest_failure());
  }
  if (length != digest.size()) {
    return std::unexpected(RevealError{.message = "SHA-256 digest of the wrong length"});
  }
  return digest;
}

std::expected<PatternKey, RevealError> pattern_key() {
  // Only a key that was made is kept: a digest that ran out of memory may
  // succeed on the next message.
  static std::mutex mutex;
  static std::optional<PatternKey> made;
  const std::lock_guard lock(mutex);
  if (made) return *made;
  auto key = sha256({reinterpret_cast<const std::uint8_t*>(kKeyText.data()), kKeyText.size()});
  if (key) made = *key;
  return key;
}

std::string scramble(std::span<const std::uint8_t> bytes, const PatternKey& key) {
  std::string out(bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
  }
  return out;
}

std::expected<std::string, RevealError> reveal_pattern(std::span<const std::uint8_t> stored) {
  const auto key = pattern_key();
  if (!key) return std::unexpected(key.error());
  std::string text = scramble(stored, *key);
  if (!validate_utf8(text)) {
    return std::unexpected(RevealError{.message = "invalid decrypted UTF-8"});
  }
  return text;
}

}  // namespace qf
