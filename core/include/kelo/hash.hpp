// A fast 64-bit hash of raw bytes (dataset checksums). Equal bytes give equal values; the
// value depends on nothing else (not on alignment, not on the process).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelo::core {

std::uint64_t hash_bytes(const void* data, std::size_t size);

}  // namespace kelo::core
