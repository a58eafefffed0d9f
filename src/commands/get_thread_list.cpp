#include "src/commands/get_thread_list.h"

namespace qel::commands::get_thread_list {

std::vector<db::chat::ThreadData> visible_threads_for_interface(std::vector<db::chat::StoredThreadData> threads) {
  std::vector<db::chat::ThreadData> out;
  for (auto& t : threads)
    if (!db::chat::is_hidden_from_thread_list(t)) out.push_back(db::chat::thread_to_interface_form(std::move(t)));
  return out;
}

}  // namespace qel::commands::get_thread_list
