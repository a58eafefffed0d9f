// Any byte string, read as an update manifest, a version, a minisign public key and a minisign
// signature file, must give a value or an error. A manifest's offer is newer than the running
// version, a version writes back to itself, and a signature verifies only over the data signed.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/shell/updater.h"

namespace {

using namespace qel::shell;

void require(bool condition) {
  if (!condition) std::abort();
}

// The key the seed corpus was signed with: the key pair of 32 zero bytes of seed.
MinisignPublicKey fixed_key() {
  require(sodium_init() >= 0);
  unsigned char seed[crypto_sign_SEEDBYTES] = {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  MinisignPublicKey key;
  for (std::size_t i = 0; i < key.key_id.size(); ++i) key.key_id[i] = static_cast<std::uint8_t>(i + 1);
  std::copy(pk, pk + sizeof pk, key.key.begin());
  return key;
}

constexpr std::string_view kSignedData = "qel-tarvel update package\n";

void check_version(std::string_view text) {
  auto version = SemVer::parse(text);
  if (!version.ok()) return;
  auto again = SemVer::parse(version->to_string());
  require(again.ok() && again->to_string() == version->to_string() && *again == *version);
  require((*version <=> *version) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MinisignPublicKey key = fixed_key();
  static const SemVer current = SemVer::parse("1.2.3").value();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  check_version(input);
  (void)MinisignPublicKey::parse(input);
  (void)MinisignPublicKey::from_setting(input);
  if (verify_minisign(key, input, kSignedData).ok()) {
    // A valid signature over the data is never one over other data.
    require(!verify_minisign(key, input, "other data").ok());
  }

  auto offer = parse_update_manifest(input, "fuzz", current, "linux-x86_64");
  if (offer.ok() && *offer) {
    const UpdateInfo& info = **offer;
    require(info.version > current);
    check_version(info.version.to_string());
    (void)info.to_json(current).dump();
    (void)verify_minisign(key, info.signature, kSignedData);
  }
  return 0;
}
