#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

// Each operation is one statement under the connection's lock, except where a transaction is
// said.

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
    // In one transaction: a device registered again later starts without the old outcomes.
    db.transaction([&] {
        db.execute("DELETE FROM device_files WHERE device_id = ?", id);
        db.execute("DELETE FROM devices WHERE id = ?", id);
    });
}

void Store::noteReceived(std::string_view deviceID, Date at) {
    db.execute("UPDATE devices SET last_received_at = ?, received_count = received_count + 1, "
               "last_error = NULL WHERE id = ?",
               at, deviceID);
}

void Store::noteDeviceError(std::string_view deviceID, const std::optional<std::string>& error) {
    db.execute("UPDATE devices SET last_error = ? WHERE id = ?", error, deviceID);
}

bool Store::noteSentFile(const SentFile& file) {
    // In one transaction, so that the count and the row never tell different stories.
    return db.transaction([&] {
        const auto inserted = db.execute(
            "INSERT INTO device_files (device_id, envelope, name, outcome, reason, at) "
            "VALUES (?,?,?,?,?,?) ON CONFLICT(device_id, envelope) DO NOTHING",
            file.deviceID, file.envelope, file.name, toRaw(file.outcome), file.reason, file.at);
        if (inserted == 0)
            return false;
        if (file.outcome == SentFile::Outcome::refused)
            db.execute("UPDATE devices SET refused_count = refused_count + 1 WHERE id = ?",
                       file.deviceID);
        else if (file.outcome == SentFile::Outcome::duplicate)
            db.execute("UPDATE devices SET duplicate_count = duplicate_count + 1 WHERE id = ?",
                       file.deviceID);
        db.execute("DELETE FROM device_files WHERE device_id = ? AND id NOT IN (SELECT id FROM "
                   "device_files WHERE device_id = ? ORDER BY id DESC LIMIT ?)",
                   file.deviceID, file.deviceID, keptSentFiles);
        return true;
    });
}

std::vector<SentFile> Store::filesNotTaken(std::string_view deviceID, Date since,
                                           std::int64_t limit) {
    std::vector<SentFile> result;
    for (const Row& row : db.query("SELECT * FROM device_files WHERE device_id = ? AND outcome "
                                   "!= 'taken' AND at >= ? ORDER BY at DESC, id DESC LIMIT ?",
                                   deviceID, since, limit))
        result.push_back(SentFile::fromRow(row));
    return result;
}

}  // namespace quillmere
