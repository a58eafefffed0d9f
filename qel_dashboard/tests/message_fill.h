// Fills dashboard messages through reflection for table-driven tests over the whole schema.
#pragma once

#include <google/protobuf/message.h>

namespace qel_dashboard::testing {

enum class Fill {
  kValues,    // every field set to a distinct non-default value; maps and lists with two entries
  kDefaults,  // optional fields present but empty or 0, nested messages present and default, lists
              // of one empty element, maps with one entry of empty key and default value
};

void fill(google::protobuf::Message* message, Fill how, int depth = 0);

}  // namespace qel_dashboard::testing
