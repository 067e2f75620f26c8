// TestBytes.h -- small byte helpers shared by the test suites.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vesktest {

// n bytes from a seeded generator: the same bytes for the same seed.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

// Lower-case hexadecimal of n bytes.
inline std::string Hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Bytes from pairs of hexadecimal digits.
inline std::vector<uint8_t> FromHex(const char *hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return v;
}

}  // namespace vesktest
