#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quillmere {

/// The public half of an endpoint's Ed25519 key; written as a node code it is the endpoint's
/// address.
using NodePublicKey = std::array<std::uint8_t, 32>;
using NodeSignature = std::array<std::uint8_t, 64>;

/// An endpoint's identity: a 32-byte Ed25519 seed and the public key made from it.
class NodeKey {
public:
    /// A new key from the system's random source.
    static NodeKey generate();
    /// The key whose seed is `secret`; the same seed always gives the same public key.
    static NodeKey fromSecret(const std::array<std::uint8_t, 32>& secret);

    const std::array<std::uint8_t, 32>& secret() const { return secret_; }
    const NodePublicKey& publicKey() const { return public_; }
    /// The public key as 64 lower-case hexadecimal digits.
    std::string nodeCode() const;

    /// An Ed25519 signature of `message`.
    NodeSignature sign(std::span<const std::uint8_t> message) const;

private:
    std::array<std::uint8_t, 32> secret_{};
    NodePublicKey public_{};
};

/// 64 lower-case hexadecimal digits.
std::string nodeCode(const NodePublicKey& key);

/// The public key written as a node code. Throws std::invalid_argument with a user text for
/// anything but exactly 64 lower-case hexadecimal digits (upper case is refused: the
/// applications always pass lower case, and one spelling keeps codes comparable as text).
NodePublicKey parseNodeCode(std::string_view text);

/// Whether `signature` is the key's Ed25519 signature of `message`.
bool verifyNodeSignature(const NodePublicKey& key, std::span<const std::uint8_t> message,
                         const NodeSignature& signature);

/// The name of the key file in an endpoint's state folder.
inline constexpr std::string_view nodeKeyFile = "secret.key";

/// The endpoint's key from "secret.key" in `folder`, creating the folder (mode 0700) and the
/// file when needed. A new key is made only when the file is missing or does not hold exactly
/// 32 bytes; it is written to a new file that is 0600 from its creation, flushed and renamed into
/// place. Any other failure to read the file is thrown (std::system_error or
/// std::filesystem::filesystem_error), so an endpoint never changes its identity because of a
/// passing fault; so are failures to make the folder or write the file.
NodeKey loadNodeKey(const std::filesystem::path& folder);

}  // namespace quillmere
