/*
 * Does the arithmetic on voice prints and converts them to and from bytes. `normalize` is the
 * base: `mean` applies it to each print before adding and once more to the sum. `cosine` computes
 * its own lengths, so its inputs need not be normalized first. `encode` and `decode` mirror each
 * other and must change together, or stored prints would read back as other numbers.
 */
#include "QuillmereCore/Speakers/VoicePrint.hpp"

#include <bit>
#include <cmath>

namespace quillmere {

namespace {

float sumOfSquares(const std::vector<float>& v) {
    float s = 0;
    for (float x : v) {
        s += x * x;
    }
    return s;
}

}  // namespace

std::vector<float> VoicePrint::normalize(const std::vector<float>& print) {
    if (print.empty()) {
        return print;
    }
    const float s = sumOfSquares(print);
    // Written so that a NaN sum also fails the test.
    if (!(s > 0)) {
        return print;
    }
    // For [3, 4] the sum is 25 and the length 5, giving [0.6, 0.8]. Large elements can overflow
    // the sum to infinity, which the next test catches before the division would turn finite
    // elements into zeros.
    const float length = std::sqrt(s);
    if (!std::isfinite(length)) {
        return print;
    }
    std::vector<float> result(print.size());
    for (std::size_t i = 0; i < print.size(); ++i) {
        result[i] = print[i] / length;
    }
    return result;
}

float VoicePrint::cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) {
        return 0;
    }
    float dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // For [1, 0] and [1, 1] the dot product is 1 and this product 2, so the result is about 0.71.
    const float product = na * nb;
    // One root of the product, not the product of two roots: the results are pinned to it.
    if (!(product > 0)) {
        return 0;
    }
    return dot / std::sqrt(product);
}

std::optional<std::vector<float>> VoicePrint::mean(const std::vector<std::vector<float>>& prints) {
    if (prints.empty() || prints.front().empty()) {
        return std::nullopt;
    }
    const std::size_t n = prints.front().size();
    std::vector<float> sum(n, 0.0f);
    int count = 0;
    for (const auto& print : prints) {
        if (print.size() != n) {
            continue;
        }
        // Scaled first, so that a print with large numbers does not outweigh the others.
        const auto unit = normalize(print);
        for (std::size_t i = 0; i < n; ++i) {
            sum[i] += unit[i];
        }
        ++count;
    }
    if (count < 1) {
        return std::nullopt;
    }
    // Prints that cancel out, such as [1, 0] and [-1, 0], sum to zeros, which `normalize` returns
    // as they are.
    return normalize(sum);
}

std::vector<std::uint8_t> VoicePrint::encode(const std::vector<float>& print) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(print.size() * 4);
    for (float x : print) {
        // Works on the bit pattern, so no rounding occurs: 1.0 is 0x3F800000 and becomes the bytes
        // 00 00 80 3F.
        const auto bits = std::bit_cast<std::uint32_t>(x);
        for (int k = 0; k < 4; ++k) {
            bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
        }
    }
    return bytes;
}

std::optional<std::vector<float>>
VoicePrint::decode(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes || bytes->empty() || bytes->size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<float> print(bytes->size() / 4);
    for (std::size_t i = 0; i < print.size(); ++i) {
        std::uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) {
            // Puts byte `k` back at the position `encode` took it from, lowest byte first.
            bits |= static_cast<std::uint32_t>((*bytes)[4 * i + k]) << (8 * k);
        }
        print[i] = std::bit_cast<float>(bits);
    }
    return print;
}

}  // namespace quillmere
