/*
 * Returns one process-wide generator, seeded from random_device when first called.
 */
#include "core/random.h"

namespace ombrexa {

Random& daemonRandom() {
  static Random random(std::random_device{}());
  return random;
}

}  // namespace ombrexa
