// The stand-in llama-server executable (`fake-llama-server`, its path in the CMake variable
// of the same name): a real child process speaking the inference server's command line, console
// output and HTTP endpoints, steered by environment variables:
//   FAKE_LLAMA_RECORD    file to write {"args": [...], "env": {...}, "cwd": "...", "pid": n} into
//                        at start (argv without the program name)
//   FAKE_LLAMA_REQUESTS  file to append one JSON line {"method", "path", "body"} per request to
//   FAKE_LLAMA_SCRIPT    JSON file of the behaviour, all members optional:
//     "health_503": n          /health answers 503 this many times before 200
//     "output": ["line", ...]  lines printed to standard error at start
//     "n_ctx": n               context size printed as "llama_context: n_ctx = n" (default: the
//                              --ctx-size value, or 4096 when that is absent or 0); null: never
//     "n_ctx_delay_ms": ms     print that line this long after the server listens
//     "exit_at_start": code    print the output lines, then exit with `code` without listening
//     "exit_after_health": n   exit (code 1) on the (n+1)th /health request, without answering
//     "hang": "start"          never listen; "health", "props", "tokenize" or "chat": that
//                              endpoint never answers
//     "not_http": true         listen, but answer every connection with a line that is not
//                              HTTP and close it
//     "fail": {"props": 404}   the named endpoints answer that status with an empty body
//     "tokenize_reply": {...}  the /tokenize body instead of the tokenizer's
//     "tokenize_reply_text": "…"  the same as written (repeated keys, for example)
//     "crash_on_chat": true    the process kills itself (SIGKILL) on its first chat request
//     "ignore_sigterm": true   SIGTERM is ignored (only SIGKILL ends it)
//     "chat_template": "..."   template reported by /props (default: kDefaultChatTemplate)
//     "props": {...}           the whole /props body instead
//     "replies": [reply, ...]  scripted chat replies served in order (ScriptedReply::from_json);
//                              after the last, the last one is repeated
// Endpoints: GET /health, GET /props, POST /tokenize, POST /chat/completions and
// /v1/chat/completions. Options read from the command line: --host (default 127.0.0.1),
// --port (default 8080), --model, --ctx-size; every other argument is accepted and ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

// A ChatML-like template that mentions tools (so tool-calling detection finds its markers)
// and no images.
extern const char* const kDefaultChatTemplate;

struct FakeToken {
  uint32_t id;
  std::string piece;
};

// The stand-in's deterministic tokenizer: a token is a run of white space (possibly empty)
// followed by either a run of ASCII letters and digits or one other character (a whole UTF-8
// sequence); trailing white space is a token of its own. The pieces joined give the text back;
// the id is a hash of the piece, from 100 to 50099. With add_special, id 1 ("<s>") comes first.
std::vector<FakeToken> fake_tokenize(std::string_view text, bool add_special = false);

}  // namespace qel::testing
