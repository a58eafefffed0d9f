// The growth case of qel_dashboard_accounts_load_bench: every write method of the service, timed
// in a workspace of the local dashboard while each kind of entry grows by its own writes through
// gRPC, alone (one kind per process) and mixed (every kind in turns in one process, each kind the
// owner's listing shows in a workspace of its own, held by an owner of its own, so that no one
// account's listing passes the listing budget at 100,000 of every kind).
#pragma once

#include <string>

namespace qel::dashboard_server::bench {

// One sequence in this process: `sequence` is a kind's name or "mixed"; entries grow to `largest`.
// Prints one JSON object: {"mark": {"Method": median ms, ...}, ...} and {"failed": {"Method": why}}.
int run_write_growth_child(const std::string& sequence, int largest);

// Every sequence in a process of its own (`self` is this program) for `rounds` interleaved rounds;
// prints each method's medians at 100, 1,000 and 10,000 entries (those up to `largest`) and the
// ratio of the largest to 100. Fails when a write method of the method table has no case.
int run_write_growth(const std::string& self, int rounds, int largest);

}  // namespace qel::dashboard_server::bench
