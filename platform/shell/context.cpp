/*
 * Assembles the context the shell starts with and runs that assembly on a separate thread with a
 * larger stack. context_or_exit hands the builder to build_context_on_thread, which waits for
 * run_job and passes on its Result; a failure ends the process there. The builder itself joins
 * configuration, version, access table, assets and icon, and stops at the first step that fails.
 * Version parsing and ordering, and the drawing of the icon, live here as well.
 */
#include "platform/shell/context.h"

#include <pthread.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace qel::shell {

namespace {

// Accepts plain decimal digits that fit 64 bits. "0" passes and "01" does not; from_chars takes no
// sign for an unsigned type, reports overflow through ec, and leaves end short of the text on
// input such as "1x".
Result<std::uint64_t> numeric(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return Err("invalid version number: " + std::string(part));
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return Err("invalid version number: " + std::string(part));
  return v;
}

bool identifiers_ok(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // The bound includes s.size() so that a trailing dot is caught: for "a." the second round starts
  // at 2, finds an empty identifier and refuses it.
  while (start <= s.size()) {
    auto dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Build metadata is cut off before the dash is looked for, because it may hold dashes itself.
  // "1.2.3-rc.1+b-5" splits into build "b-5", pre "rc.1" and the core "1.2.3"; the first dash
  // counts, so a pre-release may contain more of them.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers_ok(v.build)) return Err("invalid build metadata");
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers_ok(v.pre)) return Err("invalid pre-release identifier");
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos || text.find('.', d2 + 1) != std::string_view::npos) {
    return Err("unexpected end of input while parsing version");
  }
  QEL_TRY(v.major, numeric(text.substr(0, d1)));
  QEL_TRY(v.minor, numeric(text.substr(d1 + 1, d2 - d1 - 1)));
  QEL_TRY(v.patch, numeric(text.substr(d2 + 1)));
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();  // a release ranks above its pre-releases
  std::string_view a = pre, b = o.pre;
  for (;;) {
    auto da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    bool na = all_digits(ia), nb = all_digits(ib);
    if (na && nb) {
      // Numeric identifiers are compared by length before their digits, which needs no conversion
      // and cannot overflow: 9 ranks below 10, though as text "10" would come first.
      if (auto c = ia.size() <=> ib.size(); c != 0) return c;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (int c = ia.compare(ib); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    // All identifiers so far were equal, so the side that runs out first ranks lower: "rc" comes
    // before "rc.1".
    if (da == std::string_view::npos || db == std::string_view::npos) {
      return (da == std::string_view::npos) == (db == std::string_view::npos)
                 ? std::strong_ordering::equal
                 : (da == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater);
    }
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

namespace {

// The product icon: a rounded teal square with a white ring, computed at compile time.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The centre lies between pixels 15 and 16, so doubling keeps the offsets whole: they run
      // over the odd numbers from -31 to 31. Every radius below is doubled too; the ring from 14
      // to 20 is 7 to 10 pixels from the centre.
      int dx = 2 * x - 31, dy = 2 * y - 31;  // doubled offsets from the centre
      int r2 = dx * dx + dy * dy;
      int cx = dx < 0 ? -dx : dx, cy = dy < 0 ? -dy : dy;
      bool corner = cx > 22 && cy > 22 && (cx - 22) * (cx - 22) + (cy - 22) * (cy - 22) > 81;
      std::uint8_t* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      // The array starts zeroed, so a skipped pixel keeps alpha 0. Pixel (0, 0) has cx = cy = 31,
      // and 81 + 81 exceeds 81.
      if (corner) continue;  // transparent
      bool ring = r2 >= 14 * 14 && r2 <= 20 * 20;
      // A short diagonal stroke that starts inside the ring and crosses it towards the lower
      // right.
      bool tail = x >= 20 && y >= 20 && x - y >= -2 && x - y <= 2 && x < 27;
      bool white = ring || tail;
      p[0] = white ? 255 : 24;
      p[1] = white ? 255 : 128;
      p[2] = white ? 255 : 140;
      p[3] = 255;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();
constexpr std::string_view kAuthors = "Qel Tarvel team <team@qeltarvel.chat>";
static_assert(kAuthors.size() == 37);

}  // namespace

// The icon points into static data, so copies of it stay valid and nobody frees the pixels.
Icon default_window_icon() { return {kIcon.data(), 32, 32}; }

Result<ApplicationContext> build_application_context(InterfaceAssets assets) {
  ApplicationContext ctx;
  QEL_TRY(ctx.config, build_application_config());
  ctx.assets = std::make_unique<EmbeddedAssetProvider>(std::move(assets));
  ctx.package.name = ctx.config.product_name;
  QEL_TRY(ctx.package.version, SemVer::parse("0.7.33"));
  // The package's authors, description and package_name are views; they refer to literals, which
  // outlive the context. A view of a temporary string would dangle.
  ctx.package.authors = kAuthors;
  ctx.package.description = "Qel Tarvel Chat App";
  ctx.package.package_name = "qel-tarvel";
  ManifestTable manifests = build_manifests();
  // The table is resolved while manifests still holds its contents; the next statement moves them
  // away.
  QEL_TRY(auto table, resolve_access_table(manifests));
  ctx.authority = std::make_unique<RuntimeAuthority>(std::move(manifests), std::move(table));
  ctx.window_icon = default_window_icon();
  return ctx;
}

namespace {

struct ThreadJob {
  std::function<Result<ApplicationContext>()> build;
  // Empty until run_job fills it, either with the builder's result or with an error made from an
  // exception.
  std::optional<Result<ApplicationContext>> result;
};

void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-context");
  // An exception leaving a thread's start function would terminate the process, so each one is
  // turned into an error result.
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    job->result.emplace(Err(std::string("generated context panicked during creation: ") + e.what()));
  } catch (...) {
    job->result.emplace(Err("generated context panicked during creation"));
  }
  // Errors the builder returned get the same prefix as thrown ones, and the test keeps it from
  // being added twice. "empty host" becomes "generated context panicked during creation: empty
  // host".
  if (!job->result->ok() && job->result->error().message.rfind("generated context panicked", 0) != 0) {
    job->result.emplace(Err("generated context panicked during creation: " + job->result->error().message));
  }
  return nullptr;
}

}  // namespace

Result<ApplicationContext> build_context_on_thread(std::function<Result<ApplicationContext>()> build) {
  // The job lives on this stack frame and the thread works through a pointer to it, so the join
  // must come before any return once the thread has started.
  ThreadJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &run_job, &job);
  pthread_attr_destroy(&attr);
  // The pthread calls return their error code instead of setting errno, hence strerror on rc.
  if (rc != 0) return Err(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

ApplicationContext context_or_exit(std::function<Result<ApplicationContext>()> build) {
  auto ctx = build_context_on_thread(std::move(build));
  if (!ctx.ok()) {
    std::fprintf(stderr, "%s\n", ctx.error().message.c_str());
    std::fflush(stderr);
    // std::exit does not unwind the stack: static destructors run, but the locals of the calling
    // functions are not destroyed.
    std::exit(101);
  }
  return std::move(ctx).value();
}

}  // namespace qel::shell
