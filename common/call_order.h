// The words in which a command says the order of its calls: what they do to the things they name
// (write them, only read them, or take no turn) and the things themselves, each by its kind and
// its stored identity. The application's command table and the extension bridge's table both say
// their rows' order in these words; the dispatcher keeps it.
#pragma once

#include <string>
#include <vector>

namespace qel::order {

// What a row's calls do to the things they name; a row says one of these.
enum class OrderKind : unsigned char {
  Unsaid,     // nothing: the table test refuses the row
  Writes,     // writes the thing(s) named: one call at a time on each, in arrival order
  Reads,      // only reads: after the writes sent before it, beside the other reads
  Unordered,  // takes no turn, for the reason given
};

// How much of its kind a named thing is.
enum class Span : unsigned char {
  // The one thing `identity` names (an empty identity: the only thing of its kind, such as the
  // settings). A call on one of several things of a kind also stands in that kind's listing, so
  // that a read of the listing waits for the writes of its members sent before it, and a change of
  // the whole listing for every call on a member.
  One,
  // Every thing of the kind at once, as a listing shows them: a read of the listing, or a write
  // that may change any of them (a delete chosen by content).
  Listing,
  // A thing the call makes under a new id that no earlier call names: a write of the listing's
  // members, beside the others.
  NewOne,
};

// One thing a call names. A call that only reads it shares its turn with the reads beside it.
struct OrderKey {
  std::string thing;
  std::string identity;
  bool shared = false;
  Span span = Span::One;
};
using OrderKeys = std::vector<OrderKey>;

}  // namespace qel::order
