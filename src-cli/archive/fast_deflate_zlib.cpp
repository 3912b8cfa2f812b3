/*
 * Offers no fast DEFLATE: no deflater is made, and none is counted in memory.
 */
#include "archive/fast_deflate.h"

namespace korvane {

std::unique_ptr<FastDeflater> makeFastDeflater(std::atomic<std::size_t>&) {
  // Null keeps level 1 blocks on zlib's deflate instead.
  return nullptr;
}

std::size_t fastDeflaterBytes() {
  return 0;
}

}  // namespace korvane
