#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere {

/// Operations on voice prints: the list of single-precision numbers that describes one voice.
/// All arithmetic is single precision and every sum runs in element order from 0, so that a
/// match decided on one machine is decided the same way on every other.
///
/// Voice prints are personal data: nothing here (nor any caller) logs or prints them.
struct VoicePrint {
    VoicePrint() = delete;

    /// The print scaled to unit length; unchanged when it is empty, all zeros, or its length is
    /// not a finite number.
    static std::vector<float> normalize(const std::vector<float>& print);

    /// Cosine similarity from −1 to 1; 0 when the prints are empty, differ in length or either
    /// has no length.
    static float cosine(const std::vector<float>& a, const std::vector<float>& b);

    /// The unit-length mean direction of the prints that have the first print's length, each
    /// weighing the same whatever its scale. Absent when there is nothing to average.
    static std::optional<std::vector<float>> mean(const std::vector<std::vector<float>>& prints);

    /// Stored form: each element's four bytes, little-endian, in order; no header.
    static std::vector<std::uint8_t> encode(const std::vector<float>& print);

    /// The print of a stored form, bit for bit; absent for no bytes, zero bytes, or a count that
    /// is not a multiple of four.
    static std::optional<std::vector<float>>
    decode(const std::optional<std::vector<std::uint8_t>>& bytes);
};

}  // namespace quillmere
