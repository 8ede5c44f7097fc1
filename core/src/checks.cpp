/*
 * Throws std::invalid_argument, naming `what` and both lengths, when two lengths differ.
 */
#include "kelo/checks.hpp"

#include <stdexcept>

namespace kelo::core {

void require_same_length(std::size_t a, std::size_t b, const std::string& what) {
  if (a != b) {
    // E.g. what "labels", a 3, b 4 gives "labels: lengths differ (3 and 4)".
    throw std::invalid_argument(what + ": lengths differ (" + std::to_string(a) + " and " +
                                std::to_string(b) + ")");
  }
}

}  // namespace kelo::core
