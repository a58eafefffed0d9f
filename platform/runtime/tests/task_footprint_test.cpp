// Work a call starts on the runtime's pools runs under that call's footprint (common/footprint.h).
#include <gtest/gtest.h>

#include "common/footprint.h"
#include "platform/runtime/task.h"

namespace qel::rt {
namespace {

TEST(RuntimeTaskFootprint, ATaskRunsUnderTheCallThatStartedItAndNoOtherTaskDoes) {
  auto call = std::make_shared<footprint::Call>("c", "c: row", std::map<std::string, footprint::Turn>{},
                                                std::vector<std::string>{});
  JoinHandle<footprint::Call*> under;
  {
    const footprint::Scope scope(call);
    // The task may start after the scope has closed, so the call has to be taken when the task is
    // spawned.
    under = spawn([] { return footprint::current().get(); });
  }
  auto outside = spawn([] { return footprint::current().get(); });
  // This task is itself spawned outside a scope, so the only call the inner spawn can pick up is
  // the one opened on the pool thread.
  auto nested = spawn_blocking([call] {
    const footprint::Scope scope(call);
    return spawn([] { return footprint::current().get(); }).join().value();
  });
  EXPECT_EQ(under.join().value(), call.get());
  EXPECT_EQ(outside.join().value(), nullptr);
  EXPECT_EQ(nested.join().value(), call.get());
}

}  // namespace
}  // namespace qel::rt
