// What a library that was killed leaves behind: the import copies of its temporary folder and
// the half-written envelopes of its hand-over folder.

#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"

#include <string>
#include <system_error>

#include <sys/stat.h>

#include "QuillmereCore/Store.hpp"
#include "QuillmerePipeline/Pipeline/TemporaryFolder.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

/// ".<name>.qmenv.XXXXXX": the file an envelope is written to before it is moved into place.
bool isTemporaryEnvelope(const std::string& name) {
    constexpr std::string_view middle = ".qmenv.";
    constexpr std::size_t suffix = 6;
    if (name.size() < 1 + 1 + middle.size() + suffix || name.front() != '.')
        return false;
    const std::size_t at = name.size() - suffix - middle.size();
    if (name.compare(at, middle.size(), middle) != 0)
        return false;
    for (std::size_t i = name.size() - suffix; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

}  // namespace

bool InboxReceiver::clearTemporaryFolder(const AppPaths& paths) {
    return TemporaryFolder::clear(paths);
}

void InboxReceiver::clearTemporaryEnvelopes(const Box& box, const std::string& libraryID,
                                            std::chrono::system_clock::time_point now) {
    const fs::path library = box.root / "libraries" / libraryID;
    const auto before = std::chrono::system_clock::to_time_t(now - leftoverAge);
    for (const char* kind : {"inbox", "mirror"}) {
        std::error_code ec;
        for (fs::directory_iterator devices(library / kind, ec), end; !ec && devices != end;
             devices.increment(ec)) {
            std::error_code inner;
            for (fs::directory_iterator file(devices->path(), inner), last; !inner && file != last;
                 file.increment(inner)) {
                if (!isTemporaryEnvelope(file->path().filename().string()))
                    continue;
                // The entry itself: a link is never followed out of the folder.
                struct stat info {};
                if (::lstat(file->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                    info.st_mtim.tv_sec >= before)
                    continue;
                std::error_code ignored;
                fs::remove(file->path(), ignored);
            }
        }
    }
}

}  // namespace quillmere
