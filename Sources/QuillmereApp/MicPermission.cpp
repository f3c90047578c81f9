#include "QuillmereApp/MicPermission.hpp"

#include "QuillmereCapture/PulseConnection.hpp"

namespace quillmere {

MicPermission::Status SystemMicPermission::status() {
    PulseConnection connection("Quillmere permission");
    if (connection.connect() != 0)
        return Status::denied;
    const auto server = connection.serverInfo();
    if (!server || server->defaultSource.empty())
        return Status::denied;
    return connection.sourceInfo(server->defaultSource) ? Status::authorized : Status::denied;
}

void SystemMicPermission::request(std::function<void(bool granted)> answer) {
    const bool granted = status() == Status::authorized;
    if (answer)
        answer(granted);
}

}  // namespace quillmere
