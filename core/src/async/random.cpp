/*
 * Draws 53 random bits and scales them, so no result reaches 1.
 */
#include "async/random.hpp"

#include <random>

namespace tarnel::async {

double random_fraction() {
  thread_local std::mt19937_64 generator(std::random_device{}());
  return static_cast<double>(generator() >> 11) * 0x1p-53;
}

}  // namespace tarnel::async
