// A stream of 16-bit samples in which every stretch is unlike every other:
// sample i is a hash of i, so that a lost, repeated or shifted stretch never
// matches what was sent; and the files that carry such bytes to and from a
// device (ALSA's file plugin, a sound server's client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace livefir::test {

// Sample i of the stamped stream, over the whole 16-bit range.
inline std::int16_t Stamp(std::uint64_t i) {
  std::uint64_t z = i + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(z ^ (z >> 31)));
}

// `count` bytes of the stamped stream from byte offset `from`, little-endian.
inline std::vector<char> StampedBytes(std::uint64_t from, std::size_t count) {
  std::vector<char> bytes(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t at = from + k;
    const auto sample = static_cast<std::uint16_t>(Stamp(at / 2));
    bytes[k] = static_cast<char>(at % 2 == 0 ? sample & 0xFF : sample >> 8);
  }
  return bytes;
}

// The whole file's bytes; none if it cannot be read.
inline std::vector<char> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the file hold exactly `bytes`.
inline void WriteFile(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace livefir::test
