#include "shared/src/obfuscate/obfuscate.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>

#include "shared/src/text/text.h"

namespace qf {
namespace {

constexpr std::string_view kKeyText =
#include "shared/src/obfuscate/key_text.inc"
    ;
static_assert(kKeyText.size() == 450, "the key text is 450 bytes");

constexpr int kInternalErrorStatus = 101;

[[noreturn]] void die_internal(std::string_view message) {
  // Standard error is the null device by now; the text is there for a
  // debugger or a test that keeps standard error open.
  [[maybe_unused]] ssize_t ignored = ::write(2, message.data(), message.size());
  std::_Exit(kInternalErrorStatus);
}

}  // namespace

std::string_view key_text() { return kKeyText; }

PatternKey sha256(std::span<const std::uint8_t> bytes) {
  PatternKey digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != digest.size()) {
    die_internal("SHA-256 digest failed\n");
  }
  return digest;
}

const PatternKey& pattern_key() {
  // A function-local static is initialised exactly once, and concurrent
  // first callers wait for it.
  static const PatternKey key = sha256(
      {reinterpret_cast<const std::uint8_t*>(kKeyText.data()), kKeyText.size()});
  return key;
}

std::string scramble(std::span<const std::uint8_t> bytes, const PatternKey& key) {
  std::string out(bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
  }
  return out;
}

std::string reveal_pattern(std::span<const std::uint8_t> stored) {
  std::string text = scramble(stored, pattern_key());
  if (!validate_utf8(text)) die_internal("invalid decrypted UTF-8\n");
  return text;
}

}  // namespace qf
