/*
 * Turns passwords into Argon2 PHC strings, checks passwords against such strings, and draws random
 * codes and SHA-256 digests. hash_password and verify_password both wait for a slot from one
 * process-wide channel and then reach raw_argon2, which tries libsodium first and falls back to a
 * libargon2 opened on demand. verify_password first runs the stored text through parse_phc, and
 * check_password recomputes the hash with the parameters found there. The slot is a HashTurn whose
 * destructor puts it back, so it has to stay alive for as long as the computation runs.
 */
#include "qel_dashboard_server/routes/passwords.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <random>
#include <thread>

#include "common/encoding.h"
#include "platform/runtime/runtime.h"
#include "qel_dashboard_server/utils/call_context.h"
#include "common/shared_library.h"

namespace qel::dashboard_server::routes {
namespace {

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
bool is_value_char(char c) { return is_b64_char(c) || c == '.' || c == '-'; }

// Allows one spelling per number: "0" passes, "07" does not. Ten digits is the length of
// 4294967295, the largest uint32_t; "4294967296" gets past the length test and is refused by
// from_chars as out of range.
Result<uint32_t> decimal(std::string_view text, std::string_view what) {
  uint32_t n = 0;
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
    return Err(std::string(what) + " is not a decimal number");
  }
  // from_chars stops at the first character that is not a digit and still reports success, so
  // "12a" would yield 12; comparing end with the end of the text turns that into an error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return Err(std::string(what) + " is not a decimal number");
  return n;
}

// Checks the alphabet itself before decoding, so text that already carries '=' is refused, and
// adds the padding the decoder is given.
Result<std::vector<uint8_t>> b64(std::string_view text, std::string_view what) {
  if (text.empty()) return Err(std::string(what) + " is empty");
  for (char c : text) {
    if (!is_b64_char(c)) return Err(std::string(what) + " is not unpadded Base64");
  }
  // Four characters carry three bytes. A remainder of two or three characters still holds one or
  // two bytes, but a single one holds 6 bits, less than a byte.
  if (text.size() % 4 == 1) return Err(std::string(what) + " is not unpadded Base64");
  std::string padded(text);
  // The 22 characters of a 16-byte salt leave a remainder of 2 and get two '='; the 43 of a
  // 32-byte hash get one. The outer % 4 turns 4 into 0 when nothing is missing.
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto bytes = encoding::base64_decode(padded);
  if (!bytes.ok()) return Err(std::string(what) + " is not unpadded Base64");
  return std::move(bytes).value();
}

// Keeps empty pieces, so "a$$b" gives three and an empty text gives one empty piece; the result
// therefore has at least one element, and parse_phc can see empty fields. The pieces are views
// into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Argon2's working memory (19 MiB with the parameters in use) is mapped for each computation and
// unmapped at its end, so it goes back to the system at once instead of staying in an allocator's
// arena of the thread that ran it. Faulted in one page at a time it would cost more than the hash
// itself in a fresh process (each fault is a trip into the kernel); it is mapped in one step, on
// huge pages where the system offers them, the region aligned to the huge-page size so the whole
// of it can be backed that way.
int map_memory(uint8_t** memory, size_t bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  // One huge page more than asked for, so that an aligned start with the full length behind it
  // exists wherever the kernel places the mapping.
  const size_t mapped = bytes + kHugePage;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The pointer is cleared as well as the error returned, so unmap_memory has nothing to release
  // after a failed mapping.
  if (raw == MAP_FAILED) {
    *memory = nullptr;
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  const auto start = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to the next multiple of 2 MiB. With start 0x201000 and bytes 0x1300000 (19 MiB),
  // aligned is 0x400000, the head of 0x1ff000 bytes is dropped, end is 0x1700000 and the last
  // 0x1000 bytes are dropped as the tail.
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  // Only [aligned, aligned + bytes) stays mapped, so the free callback can unmap exactly that.
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = aligned + bytes;
  const uintptr_t mapped_end = start + mapped;
  // munmap wants a page-aligned address, so a page that the region only partly fills stays mapped
  // here; unmap_memory releases it too, since munmap covers whole pages.
  const uintptr_t tail = (end + 4095) & ~uintptr_t{4095};
  if (mapped_end > tail) munmap(reinterpret_cast<void*>(tail), mapped_end - tail);
  // Both calls below are hints whose results are ignored: the memory is usable without them, only
  // slower to touch.
  auto* region = reinterpret_cast<void*>(aligned);
  (void)madvise(region, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  // Kernels before 5.14 refuse it; the pages then fault in as they are first touched.
  (void)madvise(region, bytes, MADV_POPULATE_WRITE);
#endif
  *memory = static_cast<uint8_t*>(region);
  return ARGON2_OK;
}

// The length has to be the one given to map_memory, as nothing records the size of the mapping.
void unmap_memory(uint8_t* memory, size_t bytes) {
  if (memory) munmap(memory, bytes);
}

// libsodium's Argon2 picks its SSSE3/AVX2 block function at run time, where Debian's libargon2
// runs the portable one at about half its speed; the sign-in at every start of the program is one
// such hash. It computes the same bytes for the shapes it takes: Argon2id (any t) or Argon2i
// (t >= 3), version 19, one lane, a 16-byte salt and at least 16 bytes out. Others go to libargon2.
bool sodium_argon2(uint32_t t, uint32_t m, uint32_t p, std::string_view password, const std::vector<uint8_t>& salt,
                   std::vector<uint8_t>& out, argon2_type type, uint32_t version) {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so 1
  // counts as ready. The static makes the call happen once, even with several threads arriving
  // together.
  static const bool ready = sodium_init() >= 0;
  if (!ready || version != ARGON2_VERSION_13 || p != 1 || salt.size() != crypto_pwhash_argon2id_SALTBYTES ||
      out.size() < crypto_pwhash_argon2id_BYTES_MIN || out.size() > crypto_pwhash_argon2id_BYTES_MAX) {
    // False means "not computed here", both for a shape outside the limits and for a failed
    // computation below; raw_argon2 answers either by going on to libargon2.
    return false;
  }
  // Argon2 counts memory in KiB, libsodium in bytes: 19456 becomes 19922944. Widening comes before
  // the multiplication because 4194304 KiB times 1024 would wrap to 0 in 32 bits.
  const unsigned long long memlimit = static_cast<unsigned long long>(m) * 1024;
  if (type == Argon2_id) {
    if (t < crypto_pwhash_argon2id_OPSLIMIT_MIN || t > crypto_pwhash_argon2id_OPSLIMIT_MAX ||
        memlimit < crypto_pwhash_argon2id_MEMLIMIT_MIN || memlimit > crypto_pwhash_argon2id_MEMLIMIT_MAX) {
      return false;
    }
    return crypto_pwhash_argon2id(out.data(), out.size(), password.data(), password.size(), salt.data(), t, memlimit,
                                  crypto_pwhash_argon2id_ALG_ARGON2ID13) == 0;
  }
  if (type == Argon2_i) {
    if (t < crypto_pwhash_argon2i_OPSLIMIT_MIN || t > crypto_pwhash_argon2i_OPSLIMIT_MAX ||
        memlimit < crypto_pwhash_argon2i_MEMLIMIT_MIN || memlimit > crypto_pwhash_argon2i_MEMLIMIT_MAX) {
      return false;
    }
    return crypto_pwhash_argon2i(out.data(), out.size(), password.data(), password.size(), salt.data(), t, memlimit,
                                 crypto_pwhash_argon2i_ALG_ARGON2I13) == 0;
  }
  // Argon2d ends up here, as neither branch above takes it.
  return false;
}

// libargon2, for the shapes libsodium does not take: opened at its first use (dlopen) rather than
// linked, since a launch computes none of them.
struct Libargon2 {
  // decltype only reads the type from the header and never evaluates the name, so the program gets
  // correctly typed pointers without a link-time reference to the library.
  decltype(&::argon2_ctx) ctx = nullptr;
  decltype(&::argon2_error_message) error_message = nullptr;
};

const Libargon2* libargon2() {
  // The outcome is kept for the life of the process, a null one included, so a failed load is not
  // tried again. The table is static, which keeps the returned pointer valid after the lambda
  // ends.
  static const Libargon2* const library = []() -> const Libargon2* {
    SharedLibrary so("libargon2.so.1", "libargon2");
    static Libargon2 lib;
    so.bind(lib.ctx, "argon2_ctx");
    so.bind(lib.error_message, "argon2_error_message");
    return so.whole() ? &lib : nullptr;
  }();
  return library;
}

// raw_argon2's result when libargon2 cannot be opened (argon2's own codes are 0 down to -35).
constexpr int kArgon2Missing = -1000;

// The null test stands before the dereference, so this also works for a code that did not come
// from a loaded libargon2.
std::string argon2_text(int rc) {
  if (rc == kArgon2Missing || libargon2() == nullptr) return "libargon2 could not be loaded";
  return libargon2()->error_message(rc);
}

// The size of out on entry sets the hash length, which is itself an input of Argon2: a 16-byte
// result is not the start of a 32-byte one. Returns ARGON2_OK, a libargon2 code or kArgon2Missing,
// and out holds a hash only for the first.
int raw_argon2(uint32_t t, uint32_t m, uint32_t p, std::string_view password, const std::vector<uint8_t>& salt,
               std::vector<uint8_t>& out, argon2_type type, uint32_t version) {
  if (sodium_argon2(t, m, p, password, salt, out, type, version)) return ARGON2_OK;
  const Libargon2* argon2 = libargon2();
  if (argon2 == nullptr) return kArgon2Missing;
  // The context takes non-const pointers, so it gets copies and the caller's password and salt
  // stay untouched.
  std::vector<uint8_t> pwd(password.begin(), password.end()), salt_copy = salt;
  // Zeroing the context leaves its optional secret and associated data empty, so neither enters
  // the hash.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = salt_copy.data();
  ctx.saltlen = static_cast<uint32_t>(salt_copy.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  // The lane count changes the resulting hash; the thread count only decides how many lanes are
  // filled in parallel.
  ctx.lanes = p;
  ctx.threads = p;
  ctx.version = version;
  ctx.allocate_cbk = map_memory;
  ctx.free_cbk = unmap_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2->ctx(&ctx, type);
  // Freeing the vector would leave the copied password in the heap. OPENSSL_cleanse is used
  // because a plain memset just before the free may be optimised away.
  OPENSSL_cleanse(pwd.data(), pwd.size());
  return rc;
}

// A channel used as a counting semaphore: each char lying in it is one free slot, and its value
// means nothing.
struct Slots {
  rt::Sender<char> give_back;
  rt::Receiver<char> take;
};

Slots& slots() {
  // Filled to capacity once, so on 8 cores 8 turns can be out together. A token goes back only for
  // one taken, so try_send in the destructor finds room. The object is never deleted, so a turn
  // ending late in shutdown can still reach it.
  static Slots* all = [] {
    auto [tx, rx] = rt::channel<char>(hash_slots());
    for (size_t i = 0; i < hash_slots(); ++i) (void)tx.try_send(0);
    return new Slots{std::move(tx), std::move(rx)};
  }();
  return *all;
}

}  // namespace

size_t hash_slots() {
  // hardware_concurrency may return 0 when the number is unknown; without the floor of 1 the
  // channel would hold no token and no hash could get a turn.
  static const size_t n = std::max<size_t>(1, std::thread::hardware_concurrency());
  return n;
}

HashTurn::~HashTurn() {
  // A moved-from turn has held_ false, so a token passed along through moves returns once, from
  // the last owner.
  if (held_) (void)slots().give_back.try_send(0);
}

Result<HashTurn, RpcStatus> take_hash_turn() {
  auto taken = slots().take.recv(utils::current_call().until());
  if (!taken.ok()) {
    if (rt::is_timeout(taken.error())) {
      return Err(rpc_status(StatusCode::kDeadlineExceeded, "Deadline exceeded while waiting for a password hash"));
    }
    if (rt::is_cancelled(taken.error())) return Err(rpc_status(StatusCode::kCancelled, "Cancelled"));
    return Err(internal_error("Failed to wait for a password hash: " + taken.error().message));
  }
  // Built only after a token was received, since held_ starts out true and the destructor would
  // otherwise add a slot that nobody took.
  return HashTurn();
}

// Walks the fields with one index, i, which moves on only when an optional part is present. The
// result owns copies, so it may outlive text.
Result<PhcString> parse_phc(std::string_view text) {
  if (text.empty() || text[0] != '$') return Err("a PHC string begins with '$'");
  const auto fields = split(text.substr(1), '$');
  if (fields.size() > 5) return Err("too many fields");
  for (auto f : fields) {
    if (f.empty()) return Err("empty field");
  }
  PhcString out;
  size_t i = 0;
  const std::string_view id = fields[i++];
  if (id.size() > 32) return Err("algorithm identifier is longer than 32 characters");
  for (char c : id) {
    if (!is_id_char(c)) return Err("algorithm identifier holds a character other than a-z, 0-9 and '-'");
  }
  out.algorithm = std::string(id);
  if (i < fields.size() && fields[i].starts_with("v=")) {
    QEL_TRY(uint32_t v, decimal(fields[i].substr(2), "version"));
    out.version = v;
    ++i;
  }
  // Unpadded Base64 has no '=', so its presence tells parameters from a salt. A second "v=19"
  // field also lands here, as a parameter named v, which check_password then refuses.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    for (auto pair : split(fields[i], ',')) {
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return Err("parameter without '='");
      const auto name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (name.empty() || name.size() > 32) return Err("parameter name is empty or longer than 32 characters");
      for (char c : name) {
        if (!is_id_char(c)) return Err("parameter name holds a character other than a-z, 0-9 and '-'");
      }
      if (value.empty() || value.size() > 64) return Err("parameter value is empty or longer than 64 characters");
      for (char c : value) {
        if (!is_value_char(c)) return Err("parameter value holds a character outside the Base64 alphabet");
      }
      // Rejecting repeats means check_password never has to choose between two values of one name.
      for (const auto& [seen, _] : out.params) {
        if (seen == name) return Err("parameter " + std::string(name) + " given twice");
      }
      out.params.emplace_back(std::string(name), std::string(value));
    }
    ++i;
  }
  if (i < fields.size()) {
    QEL_TRY(auto salt, b64(fields[i++], "salt"));
    out.salt = std::move(salt);
  }
  if (i < fields.size()) {
    QEL_TRY(auto hash, b64(fields[i++], "hash"));
    out.hash = std::move(hash);
  }
  // The early limit of five fields is not enough when optional parts are absent:
  // "$argon2id$AAAA$AAAA$AAAA" has four, of which the last is left over here.
  if (i < fields.size()) return Err("too many fields");
  return out;
}

Status check_password(std::string_view password, const PhcString& stored) {
  argon2_type type;
  if (stored.algorithm == "argon2id") type = Argon2_id;
  else if (stored.algorithm == "argon2i") type = Argon2_i;
  else if (stored.algorithm == "argon2d") type = Argon2_d;
  else return Err("unsupported algorithm " + stored.algorithm);
  const uint32_t version = stored.version.value_or(ARGON2_VERSION_13);
  if (version != ARGON2_VERSION_13 && version != ARGON2_VERSION_10) {
    return Err("unsupported version " + std::to_string(version));
  }
  // Optionals keep "absent" apart from a given 0, which is passed on for Argon2 to judge.
  std::optional<uint32_t> m, t, p;
  for (const auto& [name, value] : stored.params) {
    std::optional<uint32_t>* slot = name == "m" ? &m : name == "t" ? &t : name == "p" ? &p : nullptr;
    // Skipping an unknown parameter could mean computing a different hash from the one described,
    // so it is an error.
    if (!slot) return Err("unsupported parameter " + name);
    QEL_TRY(uint32_t n, decimal(value, "parameter " + name));
    *slot = n;
  }
  if (!m || !t || !p) return Err("missing parameter m, t or p");
  if (!stored.salt) return Err("missing salt");
  if (!stored.hash) return Err("missing hash");
  const auto& expected = *stored.hash;
  // The lower bound matters for more than form: comparing zero bytes counts as equal, so an empty
  // hash would match any password.
  if (expected.size() < 10 || expected.size() > 64) return Err("hash length is not between 10 and 64 bytes");
  std::vector<uint8_t> computed(expected.size());
  const int rc = raw_argon2(*t, *m, *p, password, *stored.salt, computed, type, version);
  // Has to come before the comparison, as computed holds no hash after a failure.
  if (rc != ARGON2_OK) return Err(argon2_text(rc));
  if (CRYPTO_memcmp(computed.data(), expected.data(), expected.size()) != 0) return Err("invalid password");
  return Ok();
}

Result<std::string, RpcStatus> hash_password(std::string_view password) {
  QEL_TRY(HashTurn turn, take_hash_turn());
  std::vector<uint8_t> salt(kSaltBytes);
  // Only 1 means success. The vector starts as zeros, so going on after a failure would give
  // passwords a shared salt.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return Err(internal_error("hash_password_error: the system's random source failed"));
  }
  std::vector<uint8_t> hash(kHashBytes);
  const int rc = raw_argon2(kArgon2Iterations, kArgon2MemoryKib, kArgon2Lanes, password, salt, hash, Argon2_id,
                            ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return Err(internal_error("hash_password_error: " + argon2_text(rc)));
  auto text = [](const std::vector<uint8_t>& bytes) {
    return encoding::base64_encode_unpadded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  // parse_phc reads this form back. With 22 characters of salt and 43 of hash the text is 97
  // characters long.
  return "$argon2id$v=19$m=" + std::to_string(kArgon2MemoryKib) + ",t=" + std::to_string(kArgon2Iterations) +
         ",p=" + std::to_string(kArgon2Lanes) + "$" + text(salt) + "$" + text(hash);
}

Result<bool, RpcStatus> verify_password(std::string_view password, std::string_view stored) {
  // Parsing comes before the wait, so malformed text fails without occupying a slot.
  auto phc = parse_phc(stored);
  if (!phc.ok()) return Err(internal_error("stored_password_hash_invalid: " + phc.error().message));
  QEL_TRY(HashTurn turn, take_hash_turn());
  // The reason in the status is dropped here; a caller that needs it takes a turn and calls
  // check_password directly.
  return check_password(password, *phc).ok();
}

std::string generate_token() {
  std::string out;
  out.reserve(kTokenLength);
  std::array<uint32_t, 16> draws{};
  // Starting at the end makes the first pass of the loop fill the array.
  size_t next = draws.size();
  while (out.size() < kTokenLength) {
    if (next == draws.size()) {
      if (RAND_bytes(reinterpret_cast<uint8_t*>(draws.data()), static_cast<int>(sizeof(draws))) != 1) {
        // The kernel's generator, should OpenSSL's ever fail.
        std::random_device device;
        for (auto& d : draws) d = device();
      }
      next = 0;
    }
    const uint32_t six = draws[next++] >> 26;  // the six highest bits: 0..63
    // Values 62 and 63 have no letter and are dropped. Wrapping them round with a modulo would
    // make 'A' and 'B' twice as likely as the rest. A draw of 0x04000000 gives 1, 'B'; 0xF8000000
    // gives 62 and is skipped, so the loop may need a third fill of 16 draws.
    if (six < kTokenAlphabet.size()) out.push_back(kTokenAlphabet[six]);
  }
  return out;
}

// No salt goes in, so equal texts give equal results. The buffer fits the largest digest; len
// limits the output to SHA-256's 32 bytes, 64 characters.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

}  // namespace qel::dashboard_server::routes
