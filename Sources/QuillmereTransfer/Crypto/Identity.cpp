#include "QuillmereTransfer/Crypto/Identity.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "QuillmereCore/System/PrivateFiles.hpp"
#include "QuillmereTransfer/Basics/AtomicFile.hpp"
#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"

namespace quillmere {

Identity Identity::make(std::string name, Date now) {
    return Identity{crypto::hex(crypto::randomBytes(8)), std::move(name),
                    Date(std::floor(now.secondsSince1970)), crypto::X25519PrivateKey::generate()};
}

std::optional<Identity> Identity::load(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    if (ec)
        throw std::filesystem::filesystem_error("cannot read identity file", path, ec);

    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // An empty file is readable but not a record: it goes on to fail as JSON. Copying an empty
    // stream would flag a failure of its own and report a read error that never happened.
    const bool empty = in && in.peek() == std::ifstream::traits_type::eof() && !in.bad();
    if (!in || (!empty && !(text << in.rdbuf())) || in.bad()) {
        const int error = errno != 0 ? errno : EIO;
        throw std::filesystem::filesystem_error("cannot read identity file", path,
                                                std::error_code(error, std::generic_category()));
    }
    const Stored stored = JSONDecoder::decode<Stored>(text.str());
    const auto key = base64::decode(stored.privateKey);
    if (!key)
        throw TransferError::badKeyFile(path.string());
    return Identity{stored.id, stored.name, stored.created,
                    crypto::X25519PrivateKey::fromRaw(*key)};
}

Identity Identity::loadOrCreate(const std::filesystem::path& path, const std::string& name) {
    if (auto stored = load(path))
        return std::move(*stored);
    // The application and a headless run may both start on a new data root: the file is only
    // ever created, never replaced, so the one that comes second takes the first one's identity
    // instead of overwriting it while the first already uses its own.
    Identity identity = make(name);
    if (path.has_parent_path())
        privateFiles::createDirectories(path.parent_path());
    if (createFileAtomically(path, identity.encoded(), 0600))
        return identity;
    if (auto stored = load(path))
        return std::move(*stored);
    throw std::filesystem::filesystem_error(
        "cannot read identity file", path,
        std::make_error_code(std::errc::no_such_file_or_directory));
}

std::string Identity::encoded() const {
    const Stored stored{id, name, base64::encode(privateKey.raw()), created};
    return JSONEncoder::box().encode(stored);
}

void Identity::save(const std::filesystem::path& path) const {
    if (path.has_parent_path())
        privateFiles::createDirectories(path.parent_path());
    writeFileAtomically(path, encoded(), 0600);
}

Card Identity::card() const {
    return Card::make(id, name, base64::encode(privateKey.publicKey().raw()), created);
}

std::filesystem::path Identity::senderFile(const std::filesystem::path& dataRoot) {
    return dataRoot / "keys" / "sender.json";
}

std::filesystem::path Identity::libraryFile(const std::filesystem::path& dataRoot) {
    return dataRoot / "keys" / "library.json";
}

void to_json(Json& j, const Identity::Stored& stored) {
    j = Json{{"id", stored.id},
             {"name", stored.name},
             {"privateKey", stored.privateKey},
             {"created", json::date(stored.created)}};
}

void from_json(const Json& j, Identity::Stored& stored) {
    stored.id = JSONDecoder::string(j, "id");
    stored.name = JSONDecoder::string(j, "name");
    stored.privateKey = JSONDecoder::string(j, "privateKey");
    stored.created = JSONDecoder::date(j, "created");
}

}  // namespace quillmere
