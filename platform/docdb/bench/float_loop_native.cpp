// The float loops built for the processor the benchmark runs on (-O3 -march=native and the float
// reassociation): the fair peer of kernels that pick AVX2+FMA or AVX-512 at run time.
#include <cmath>
#include <cstddef>

#include "platform/docdb/bench/float_loop.h"

namespace qel::bench::native {

#include "platform/docdb/bench/float_loop_kernels.inc"

}  // namespace qel::bench::native

namespace qel::bench {

const char* native_peer_flags() {
  return "-O3 -march=native:"
#ifdef __AVX512F__
         " AVX-512F"
#endif
#ifdef __AVX2__
         " AVX2"
#endif
#ifdef __FMA__
         " FMA"
#endif
#if !defined(__AVX2__) && !defined(__AVX512F__)
         " no AVX2"
#endif
      ;
}

}  // namespace qel::bench
