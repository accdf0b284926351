#include "shared/src/obfuscate/obfuscate.h"

#include <openssl/evp.h>

#include "shared/src/text/text.h"

namespace qf {
namespace {

constexpr std::string_view kKeyText =
#include "shared/src/obfuscate/key_text.inc"
    ;
static_assert(kKeyText.size() == 450, "the key text is 450 bytes");

}  // namespace

std::expected<PatternKey, std::string> sha256(std::span<const std::uint8_t> bytes) {
  PatternKey digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != digest.size()) {
    return std::unexpected("SHA-256 digest failed");
  }
  return digest;
}

const std::expected<PatternKey, std::string>& pattern_key() {
  // A function-local static is initialised exactly once, and concurrent
  // first callers wait for it.
  static const std::expected<PatternKey, std::string> key =
      sha256({reinterpret_cast<const std::uint8_t*>(kKeyText.data()), kKeyText.size()});
  return key;
}

std::string scramble(std::span<const std::uint8_t> bytes, const PatternKey& key) {
  std::string out(bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
  }
  return out;
}

std::expected<std::string, std::string> reveal_pattern(std::span<const std::uint8_t> stored) {
  const auto& key = pattern_key();
  if (!key) return std::unexpected(key.error());
  std::string text = scramble(stored, *key);
  if (!validate_utf8(text)) return std::unexpected("invalid decrypted UTF-8");
  return text;
}

}  // namespace qf
