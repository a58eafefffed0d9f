// The thread list the interface sees.
#pragma once

#include <vector>

#include "src/db/chat/thread.h"

namespace qel::commands::get_thread_list {

// The threads not hidden from the main thread list, in order, each in its interface form.
std::vector<db::chat::ThreadData> visible_threads_for_interface(std::vector<db::chat::StoredThreadData> threads);

}  // namespace qel::commands::get_thread_list
