#include "platform/shell/call.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/unicode.h"

namespace qel::shell {

namespace {

// Written text with its pieces run (a copy; what they answer when they fail is left out).
std::string written_text(const WrittenJson& written) {
  if (!written.pieces) return written.text;
  WrittenJson gathered = written;
  (void)gather_pieces(gathered);
  return std::move(gathered.text);
}

}  // namespace

std::string reply_text(const Reply& reply) {
  if (const auto* written = std::get_if<WrittenJson>(&reply)) return written_text(*written);
  return std::get<Json>(reply).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_reply_text(std::string& out, const Reply& reply) {
  if (const auto* written = std::get_if<WrittenJson>(&reply)) {
    if (written->pieces) {
      out += written_text(*written);
    } else {
      out += written->text;
    }
  } else {
    append_reply_text(out, std::get<Json>(reply));
  }
}

std::string framed_reply_text(std::string_view before, Reply reply, std::string_view after) {
  if (auto* written = std::get_if<WrittenJson>(&reply)) {
    if (written->pieces) (void)gather_pieces(*written);
    std::string text = std::move(written->text);
    text.reserve(before.size() + text.size() + after.size());
    text.insert(0, before);
    text += after;
    return text;
  }
  std::string text;
  text.reserve(before.size() + after.size() + 64);
  text += before;
  append_reply_text(text, std::get<Json>(reply));
  text += after;
  return text;
}

void append_reply_text(std::string& out, const Json& value) {
  // Scalars and strings that need no escaping are written here as dump() writes them; the rest
  // goes through nlohmann's serializer straight into `out`.
  char digits[24];
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_unsigned: {
      auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    case Json::value_t::number_integer: {
      auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c != '"' && c != '\\' && c != 0x7f; })) {
        out += '"';
        out += text;
        out += '"';
        return;
      }
      break;
    }
    default: break;
  }
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

Json reply_value(const Reply& reply) {
  if (const auto* written = std::get_if<WrittenJson>(&reply)) return Json::parse(written_text(*written), nullptr, false);
  return std::get<Json>(reply);
}

Result<Reply> checked_reply(Reply reply) {
  auto* written = std::get_if<WrittenJson>(&reply);
  if (!written || written->pieces) return reply;  // pieces are checked as they are put
  if (written->from_writer) {
    // The writer escapes what JSON needs and leaves every other byte alone, so only its UTF-8 can be off.
    if (!unicode::is_valid_utf8(written->text)) written->text = unicode::to_valid_utf8(written->text);
    return reply;
  }
  // One pass without building a value; the lexer also refuses ill-formed UTF-8 in strings.
  if (Json::accept(written->text)) return reply;
  // Every byte of JSON's structure is ASCII, so the repair touches string contents only.
  if (!unicode::is_valid_utf8(written->text)) {
    written->text = unicode::to_valid_utf8(written->text);
    if (Json::accept(written->text)) return reply;
  }
  return Err("the written answer is not valid JSON");
}

CallContext::CallContext(std::string command, Sink sink)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

CallContext& CallContext::operator=(CallContext&& other) noexcept {
  if (this != &other) {
    if (pending()) finish(false, Json("command " + state_->command + " ended without an answer"));
    state_ = std::move(other.state_);
  }
  return *this;
}

CallContext::~CallContext() {
  if (pending()) finish(false, Json("command " + state_->command + " ended without an answer"));
}

Result<void, Json> run_pieces(const WrittenJson::Pieces& pieces, const WrittenJson::Put& put) {
  try {
    return pieces(put);
  } catch (const std::exception& e) {
    return Err(Json(std::string("the answer could not be written: ") + e.what()));
  }
}

namespace {

// Text put together from pieces in blocks of pages of its own, handed over at the end as one
// string: blocks never grow by copying, and each one goes back to the system as soon as it has
// been copied into the string, so that the whole text is held once, plus one block.
class BlockText {
 public:
  static constexpr size_t kBlock = size_t{4} << 20;

  BlockText() = default;
  BlockText(const BlockText&) = delete;
  BlockText& operator=(const BlockText&) = delete;
  ~BlockText() {
    for (char* block : blocks_) release(block);
  }

  size_t size() const { return size_; }

  void append(std::string_view text) {
    while (!text.empty()) {
      if (blocks_.empty() || used_ == kBlock) {
        void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        blocks_.push_back(static_cast<char*>(block));
        used_ = 0;
      }
      const size_t n = std::min(text.size(), kBlock - used_);
      std::memcpy(blocks_.back() + used_, text.data(), n);
      used_ += n;
      size_ += n;
      text.remove_prefix(n);
    }
  }

  // The whole text, with room for `room` more bytes after it; this is left empty.
  std::string take(size_t room) {
    std::string out;
    out.reserve(size_ + room);
    for (size_t i = 0; i < blocks_.size(); ++i) {
      out.append(blocks_[i], i + 1 == blocks_.size() ? used_ : kBlock);
      release(std::exchange(blocks_[i], nullptr));
    }
    blocks_.clear();
    used_ = size_ = 0;
    return out;
  }

 private:
  static void release(char* block) {
    if (block) ::munmap(block, kBlock);
  }
  std::vector<char*> blocks_;
  size_t used_ = 0;  // bytes of the last block in use
  size_t size_ = 0;
};

// Room left after the text for the answer line's framing, which is put around it in place.
constexpr size_t kFramingRoom = 256;

}  // namespace

Result<void, Json> gather_pieces(WrittenJson& written) {
  if (!written.pieces) return {};
  const auto pieces = std::move(written.pieces);
  // A short text in a string, a long one (past one block) in blocks, joined at the end.
  std::string text;
  BlockText blocks;
  auto made = run_pieces(*pieces, [&](std::string_view piece) {
    if (blocks.size() > 0) {
      blocks.append(piece);
      return;
    }
    text += piece;
    if (text.size() >= BlockText::kBlock) {
      blocks.append(text);
      text = std::string();
    }
  });
  written.text = blocks.size() > 0 ? blocks.take(kFramingRoom) : std::move(text);
  return made;
}

bool CallContext::finish(bool ok, Reply value) {
  if (!state_ || state_->settled.exchange(true)) return false;
  auto sink = std::move(state_->sink);
  if (auto* written = std::get_if<WrittenJson>(&value); written && written->pieces && !state_->pass_pieces) {
    if (auto gathered = gather_pieces(*written); !gathered.ok()) {
      ok = false;
      value = std::move(gathered).error();
    }
  }
  if (auto checked = checked_reply(std::move(value)); checked.ok()) {
    value = std::move(checked).value();
  } else {
    QEL_ERROR("shell::call", "command {} answered text that is not valid JSON", state_->command);
    ok = false;
    value = Json("command " + state_->command + " gave an answer that is not valid JSON");
  }
  if (sink) {
    try {
      sink(ok, std::move(value));
    } catch (const std::exception& e) {
      QEL_ERROR("shell::call", "delivering the answer of {} failed: {}", state_->command, e.what());
    }
  }
  return true;
}

bool CallContext::resolve(Reply value) { return finish(true, std::move(value)); }
bool CallContext::reject(Reply error) { return finish(false, std::move(error)); }

void CallContext::pass_pieces() {
  if (state_) state_->pass_pieces = true;
}

void CallContext::set_place(std::shared_ptr<CallPlace> place) {
  if (state_) state_->place = std::move(place);
}

void CallContext::set_place_aside() const {
  if (state_ && state_->place) state_->place->set_aside();
}

void CallContext::take_place_back() const {
  if (state_ && state_->place) state_->place->take_back();
}

namespace {
thread_local std::shared_ptr<CallPlace> running_place;
}  // namespace

CallContext::Running::Running(const CallContext& call)
    : previous_(std::exchange(running_place, call.state_ ? call.state_->place : nullptr)) {}

CallContext::Running::~Running() { running_place = std::move(previous_); }

CallWaits::CallWaits() : place_(running_place) {
  if (place_) place_->set_aside();
}

CallWaits::~CallWaits() {
  if (place_) place_->take_back();
}

bool CallContext::pending() const { return state_ && !state_->settled.load(); }

const std::string& CallContext::command() const {
  static const std::string none;
  return state_ ? state_->command : none;
}

}  // namespace qel::shell
