/*
 * Writes a complete ggml model file front to back: header, mel filters, text tokens, then the
 * named tensors of the encoder and the decoder. Nothing is patched afterwards, so each count and
 * size goes out before the data it describes, and the order of the calls is the file format. All
 * random values come from one generator inside the writer, so the seed and the order of the calls
 * together fix the contents; a tensor added in the middle changes the random values after it.
 */
#include "Support/WhisperModelGenerator.hpp"

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere::testing {

namespace {

/// IEEE half precision of a float (round to nearest even; the values here are small and finite).
std::uint16_t half(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    // Moves the exponent from the bias of a float (127) to that of a half (15). For 0.05 = 1.6 ×
    // 2^-5 the stored 122 becomes 10, and the result is 0x2A66.
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7fffffu;
    // Too small for a normal half: the implicit leading 1 is made explicit and shifted into the
    // mantissa, which counts steps of 2^-24. For 2^-15 the exponent is 0, the shift 14 and the
    // result 0x200. Below 2^-25, less than half a step, only the sign is left; zero takes this way
    // too.
    if (exponent <= 0) {
        if (exponent < -10)
            return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000u;
        const int shift = 14 - exponent;
        std::uint32_t result = mantissa >> shift;
        if ((mantissa >> (shift - 1)) & 1u)
            ++result;
        return static_cast<std::uint16_t>(sign | result);
    }
    // From 65536 up the value becomes infinity.
    if (exponent >= 31)
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    std::uint32_t result = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
    // Bit 12 is the highest bit dropped. A carry out of a full mantissa runs into the exponent
    // field, which gives the next power of two as it should.
    if ((mantissa >> 12) & 1u)
        ++result;
    return static_cast<std::uint16_t>(sign | result);
}

// Puts numbers out in the machine's own byte order. The stream does not throw by itself, so a
// failed write stays recorded in it until close() looks.
class Writer {
public:
    Writer(const std::filesystem::path& file, std::uint32_t seed)
        : out_(file, std::ios::binary | std::ios::trunc), random_(seed) {
        if (!out_)
            throw std::runtime_error("cannot write " + file.string());
    }

    void i32(std::int32_t value) { out_.write(reinterpret_cast<const char*>(&value), 4); }
    void f32(float value) { out_.write(reinterpret_cast<const char*>(&value), 4); }
    void bytes(const std::string& text) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    float uniform(float scale) {
        return std::uniform_real_distribution<float>(-scale, scale)(random_);
    }

    enum class Fill { random, ones, zeros };

    /// One tensor: dimensions innermost first, its name, then its data.
    void tensor(const std::string& name, std::vector<int> shape, bool half16, Fill fill) {
        i32(static_cast<std::int32_t>(shape.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(half16 ? 1 : 0);
        std::size_t count = 1;
        // The dimensions follow the three header numbers and their product gives the data size:
        // {3, 80, 64} is 15360 values, or 30720 bytes as halves.
        for (int n : shape) {
            i32(n);
            count *= static_cast<std::size_t>(n);
        }
        bytes(name);
        if (half16) {
            std::vector<std::uint16_t> data(count);
            for (auto& v : data)
                v = half(value(fill));
            out_.write(reinterpret_cast<const char*>(data.data()),
                       static_cast<std::streamsize>(data.size() * 2));
        } else {
            std::vector<float> data(count);
            for (auto& v : data)
                v = value(fill);
            out_.write(reinterpret_cast<const char*>(data.data()),
                       static_cast<std::streamsize>(data.size() * 4));
        }
    }

    // Has to be called last: it flushes the stream and reports this or any earlier failed write,
    // which the destructor would swallow.
    void close() {
        out_.close();
        if (!out_)
            throw std::runtime_error("cannot finish the model file");
    }

private:
    float value(Fill fill) {
        switch (fill) {
        case Fill::ones:
            return 1.0f;
        case Fill::zeros:
            return 0.0f;
        case Fill::random:
            break;
        }
        return uniform(0.05f);
    }

    std::ofstream out_;
    std::mt19937 random_;
};

// Writes the tensors of one transformer layer, with names such as
// "encoder.blocks.0.attn.query.weight". Decoder layers set `cross` for a second attention that
// looks at the encoder's output. Norms and biases stay 32-bit whatever `half16` says.
void block(Writer& w, const std::string& prefix, int state, bool half16, bool cross) {
    using Fill = Writer::Fill;
    auto attention = [&](const std::string& name) {
        w.tensor(prefix + name + "_ln.weight", {state}, false, Fill::ones);
        w.tensor(prefix + name + "_ln.bias", {state}, false, Fill::zeros);
        w.tensor(prefix + name + ".query.weight", {state, state}, half16, Fill::random);
        w.tensor(prefix + name + ".query.bias", {state}, false, Fill::random);
        // Whisper's key projection has no bias, so none is written.
        w.tensor(prefix + name + ".key.weight", {state, state}, half16, Fill::random);
        w.tensor(prefix + name + ".value.weight", {state, state}, half16, Fill::random);
        w.tensor(prefix + name + ".value.bias", {state}, false, Fill::random);
        w.tensor(prefix + name + ".out.weight", {state, state}, half16, Fill::random);
        w.tensor(prefix + name + ".out.bias", {state}, false, Fill::random);
    };
    w.tensor(prefix + "mlp_ln.weight", {state}, false, Fill::ones);
    w.tensor(prefix + "mlp_ln.bias", {state}, false, Fill::zeros);
    w.tensor(prefix + "mlp.0.weight", {state, 4 * state}, half16, Fill::random);
    w.tensor(prefix + "mlp.0.bias", {4 * state}, false, Fill::random);
    w.tensor(prefix + "mlp.2.weight", {4 * state, state}, half16, Fill::random);
    w.tensor(prefix + "mlp.2.bias", {state}, false, Fill::random);
    attention("attn");
    if (cross)
        attention("cross_attn");
}

}  // namespace

std::vector<std::string> whisperTextTokens(int vocab) {
    // Below the English size the library's special tokens would lie outside the vocabulary
    // (it keeps them at fixed ids), and no published model is smaller than the English one.
    if (vocab < englishVocabulary)
        throw std::invalid_argument("a Whisper vocabulary holds at least 51864 tokens");
    // The special tokens start at this id, so the list must end exactly here.
    const int count = vocab >= multilingualVocabulary ? 50257 : 50256;
    std::vector<std::string> tokens;
    tokens.reserve(static_cast<std::size_t>(count));
    // GPT-2's byte order: the printable bytes first, then the rest in byte order (which puts the
    // space at id 220, where the published vocabularies have it).
    auto printable = [](int b) {
        return (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
    };
    // The first pass takes the 188 printable bytes as ids 0 to 187, the second the other 68. Bytes
    // 0 to 32 then get ids 188 to 220, the space last among them.
    for (int pass = 0; pass < 2; ++pass)
        for (int b = 0; b < 256; ++b)
            if (printable(b) == (pass == 0))
                tokens.emplace_back(1, static_cast<char>(b));
    // Filler words of two or more bytes, so that none repeats a byte token.
    while (static_cast<int>(tokens.size()) < count)
        tokens.push_back(" w" + std::to_string(tokens.size()));
    return tokens;
}

void writeRandomWhisperModel(const std::filesystem::path& file, const WhisperModelShape& s,
                             std::uint32_t seed) {
    using Fill = Writer::Fill;
    // Made before the writer opens the file, so that a vocabulary that is too small throws without
    // truncating an existing file.
    const auto vocabulary = whisperTextTokens(s.vocab);
    Writer w(file, seed);
    w.i32(0x67676d6c);  // "ggml"
    // The loader knows these numbers by position alone, so their order must not change.
    for (int value : {s.vocab, s.audioContext, s.audioState, s.audioHeads, s.audioLayers,
                      s.textContext, s.textState, s.textHeads, s.textLayers, s.mels})
        w.i32(value);
    w.i32(s.halfPrecision ? 1 : 0);

    // Mel filters: n_mel × n_fft weights.
    constexpr int fftBins = 201;
    w.i32(s.mels);
    w.i32(fftBins);
    // Shifted by 0.01 so that the weights lie between 0 and 0.02 and none is negative.
    for (int i = 0; i < s.mels * fftBins; ++i)
        w.f32(0.01f + w.uniform(0.01f));

    // This is the number of text tokens, smaller than the vocabulary in the header: 50257 against
    // 51865 for the default shape.
    w.i32(static_cast<std::int32_t>(vocabulary.size()));
    for (const auto& token : vocabulary) {
        w.i32(static_cast<std::int32_t>(token.size()));
        w.bytes(token);
    }

    const bool h = s.halfPrecision;
    w.tensor("encoder.positional_embedding", {s.audioState, s.audioContext}, false, Fill::random);
    w.tensor("encoder.conv1.weight", {3, s.mels, s.audioState}, h, Fill::random);
    // Two dimensions, not one, as the library expects for a bias that it spreads over the time
    // axis of the convolution's output.
    w.tensor("encoder.conv1.bias", {1, s.audioState}, false, Fill::random);
    w.tensor("encoder.conv2.weight", {3, s.audioState, s.audioState}, h, Fill::random);
    w.tensor("encoder.conv2.bias", {1, s.audioState}, false, Fill::random);
    w.tensor("encoder.ln_post.weight", {s.audioState}, false, Fill::ones);
    w.tensor("encoder.ln_post.bias", {s.audioState}, false, Fill::zeros);
    for (int i = 0; i < s.audioLayers; ++i)
        block(w, "encoder.blocks." + std::to_string(i) + ".", s.audioState, h, false);

    w.tensor("decoder.positional_embedding", {s.textState, s.textContext}, false, Fill::random);
    // One row for every token of the full vocabulary, special ones included, and so sized by
    // s.vocab and not by the list of text tokens.
    w.tensor("decoder.token_embedding.weight", {s.textState, s.vocab}, h, Fill::random);
    w.tensor("decoder.ln.weight", {s.textState}, false, Fill::ones);
    w.tensor("decoder.ln.bias", {s.textState}, false, Fill::zeros);
    for (int i = 0; i < s.textLayers; ++i)
        block(w, "decoder.blocks." + std::to_string(i) + ".", s.textState, h, true);
    w.close();
}

}  // namespace quillmere::testing
