#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"

namespace quillmere::BoxHTTP {

/// Request signing. A recorder proves that it holds the private key of the card it names with
/// HMAC-SHA256 under a key that both sides derive from their own X25519 private key and the other
/// side's public key; the key itself is never sent. The library authenticates its answers to
/// signed requests under the same key, so that only the paired library can answer them.
inline constexpr std::string_view senderHeader = "X-Quillmere-Sender";
inline constexpr std::string_view timeHeader = "X-Quillmere-Time";
inline constexpr std::string_view authHeader = "X-Quillmere-Auth";
inline constexpr std::string_view replyHeader = "X-Quillmere-Reply";
/// The head's own signature and its fresh nonce. The body's signature can only be checked once
/// the whole body is in; these let the library know from the head alone that the paired recorder
/// sent it, before it agrees to hold a large body for it.
inline constexpr std::string_view nonceHeader = "X-Quillmere-Nonce";
inline constexpr std::string_view headHeader = "X-Quillmere-Head";

/// The fixed salt and info of the pair key's derivation, the same in both applications.
inline constexpr std::string_view signingSalt = "quillmere";
inline constexpr std::string_view signingInfo = "request";

/// Lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string sha256Hex(ByteView bytes);

/// The signed text: upper-cased method, path, time text and the hex SHA-256 of the body, joined
/// by line feeds, with no line feed at the end.
std::string message(std::string_view method, std::string_view path, std::string_view time,
                    ByteView body);

/// The 32-byte key shared by `identity` and the holder of `card`. Throws TransferError::badCard
/// when the card's key is not Base64, and the CryptoError of a key that is not a valid X25519
/// public key or of a failed agreement.
crypto::Digest pairKey(const Identity& identity, const Card& card);

/// The three signature headers of a request from `identity` to the holder of `card`.
std::map<std::string, std::string> signedHeaders(const Identity& identity, const Card& card,
                                                 std::string_view method, std::string_view path,
                                                 ByteView body, Date now);

/// The text a head signature covers: "head", the upper-cased method, the path, the time text, the
/// announced body length in decimal and the nonce, joined by line feeds.
std::string headMessage(std::string_view method, std::string_view path, std::string_view time,
                        std::uint64_t length, std::string_view nonce);

/// Base64 of HMAC-SHA256 of the head message under the pair key.
std::string headSignature(const crypto::Digest& key, std::string_view method, std::string_view path,
                          std::string_view time, std::uint64_t length, std::string_view nonce);

/// Whether `nonce` has the form the recorder sends: 32 lower-case hexadecimal digits.
bool isNonce(std::string_view nonce);

/// The two head fields (X-Quillmere-Nonce with 16 fresh random bytes, X-Quillmere-Head) for a
/// request whose signature fields carry `time` and whose body is `length` bytes long.
std::map<std::string, std::string> signedHead(const crypto::Digest& key, std::string_view method,
                                              std::string_view path, std::string_view time,
                                              std::uint64_t length);

/// The text an answer's authentication covers: "reply", the request's X-Quillmere-Auth value,
/// the status code and the hex SHA-256 of the answer's body, joined by line feeds.
std::string replyMessage(std::string_view requestAuth, int status, ByteView body);

/// The X-Quillmere-Reply value: Base64 of HMAC-SHA256 of the reply message under the pair key.
std::string replySignature(const crypto::Digest& key, std::string_view requestAuth, int status,
                           ByteView body);
/// The same, from the SHA-256 of a body that is not held in memory (one sent from a file).
std::string replySignatureOfHash(const crypto::Digest& key, std::string_view requestAuth,
                                 int status, const crypto::Digest& bodyHash);

/// Whether `signature` authenticates the answer, compared in constant time.
bool checkReply(const crypto::Digest& key, std::string_view requestAuth, int status, ByteView body,
                std::string_view signature);

}  // namespace quillmere::BoxHTTP
