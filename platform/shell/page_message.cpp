/*
 * Turns one text message of the page bridge into an IncomingCall. The text is parsed together with
 * its repeated keys, the command name is required, the body is taken from either the raw bytes or
 * the arguments, and the origin is decided last from the page address and the secret.
 */
#include "platform/shell/page_message.h"

#include <glib.h>
#include <sodium.h>

#include <string>

#include "platform/shell/gtk_shell.h"
#include "common/repeated_keys.h"
#include "platform/shell/intake.h"

namespace qel::shell {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool same_secret(std::string_view a, std::string_view b) {
  // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<IncomingCall> read_page_message(std::string_view text, std::string_view secret, std::string_view page,
                                              std::string_view label) {
  json::ParsedWithRepeats parsed = json::parse_keeping_repeats(text);
  Json& message = parsed.value;
  if (!message.is_object()) return std::nullopt;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) return std::nullopt;
  IncomingCall call;
  call.command = std::move(cmd->get_ref<std::string&>());
  // A string in "bytes" wins over "args"; with any other type there, "args" is still used. With
  // neither, the body keeps its default.
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    gsize size = 0;
    guchar* raw = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &size);
    // The explicit size keeps zero bytes inside the decoded data, and the copy allows raw to be
    // freed next.
    call.body = BytesPayload{std::string(reinterpret_cast<char*>(raw), size)};
    g_free(raw);
  } else if (auto args = message.find("args"); args != message.end()) {
    // Moved, not copied: the shell's intake checks its nesting before anything walks it.
    call.body = std::move(*args);
    call.repeated_keys = arguments_repeats(parsed.repeats);
  }
  call.window = call.webview = std::string(label);
  // Only the top frame of our own page knows the secret; anything else counts as another origin.
  auto s = message.find("s");
  bool has_secret = s != message.end() && s->is_string() && same_secret(s->get_ref<const std::string&>(), secret);
  call.origin = starts_with(page, kInterfaceOrigin) && has_secret ? CallOrigin::own() : CallOrigin::remote(std::string(page));
  return call;
}

}  // namespace qel::shell
