#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

// Each operation is one statement under the connection's lock; none needs a transaction.

std::vector<Device> Store::devices() {
    std::vector<Device> result;
    for (const Row& row : db.query("SELECT * FROM devices ORDER BY created_at"))
        result.push_back(Device::fromRow(row));
    return result;
}

std::optional<Device> Store::device(std::string_view id) {
    const auto rows = db.query("SELECT * FROM devices WHERE id = ?", id);
    if (rows.empty())
        return std::nullopt;
    return Device::fromRow(rows.front());
}

void Store::saveDevice(std::string_view id, std::string_view name, std::string_view kind,
                       std::string_view publicKey, Device::Status status) {
    // A known sender keeps the name the user gave it, its rights, counters and mirror state; a
    // new decision only brings the key and status of its latest card.
    db.execute("INSERT INTO devices (id, name, kind, public_key, status, created_at) "
               "VALUES (?,?,?,?,?,?)\n"
               "ON CONFLICT(id) DO UPDATE SET public_key = excluded.public_key, "
               "status = excluded.status",
               id, name, kind, publicKey, toRaw(status), clock());
}

void Store::renameDevice(std::string_view id, std::string_view name) {
    db.execute("UPDATE devices SET name = ? WHERE id = ?", name, id);
}

void Store::setDeviceAccess(std::string_view id, bool audio, bool edit) {
    db.execute("UPDATE devices SET allow_audio = ?, allow_edit = ? WHERE id = ?", audio, edit, id);
}

void Store::deleteDevice(std::string_view id) {
    db.execute("DELETE FROM devices WHERE id = ?", id);
}

void Store::noteReceived(std::string_view deviceID, Date at) {
    db.execute("UPDATE devices SET last_received_at = ?, received_count = received_count + 1, "
               "last_error = NULL WHERE id = ?",
               at, deviceID);
}

void Store::noteDeviceError(std::string_view deviceID, const std::optional<std::string>& error) {
    db.execute("UPDATE devices SET last_error = ? WHERE id = ?", error, deviceID);
}

}  // namespace quillmere
