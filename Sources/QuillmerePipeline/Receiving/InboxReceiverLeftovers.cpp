// What a library that was killed leaves behind: the import copies of its temporary folder and
// the half-written envelopes of its hand-over folder.

#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Pipeline/TemporaryFolder.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

/// Closes a descriptor when it goes away.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct DirClose {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

/// Opens a folder below `dir` without following a link in its place; null when it is a link,
/// no folder, or cannot be opened.
DirHandle openBelow(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DirHandle handle(::fdopendir(fd));
    if (!handle)
        ::close(fd);
    return handle;
}

/// Whether the name is exactly what writing `final` whole leaves behind while it is written:
/// "." + the final name + "." + six letters or digits.
bool isTemporaryOf(const std::string& name, bool mirror) {
    constexpr std::size_t suffix = 6;
    if (name.size() < 1 + 1 + suffix + 1 || name.front() != '.')
        return false;
    const std::size_t dot = name.size() - suffix - 1;
    if (name[dot] != '.')
        return false;
    for (std::size_t i = dot + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    const std::string final = name.substr(1, dot - 1);
    const auto expected = mirror ? BoxHTTP::mirrorName(final) : BoxHTTP::envelopeName(final);
    return expected && *expected == final;
}

}  // namespace

bool InboxReceiver::clearTemporaryFolder(const AppPaths& paths) {
    return TemporaryFolder::clear(paths);
}

std::vector<fs::path>
InboxReceiver::clearTemporaryEnvelopes(const Box& box, const std::string& libraryID,
                                       std::chrono::system_clock::time_point now) {
    std::vector<fs::path> links;
    const auto noteLink = [&](const fs::path& path) {
        if (std::find(links.begin(), links.end(), path) == links.end())
            links.push_back(path);
    };
    if (!Card::isID(libraryID))
        return links;
    const fs::path library = box.root / "libraries" / libraryID;
    const auto before = std::chrono::system_clock::to_time_t(now - leftoverAge);
    // Every folder is opened from the one above it without following a link, so a link planted
    // anywhere below the hand-over folder's root can never lead the sweep out of it.
    const Descriptor rootFolder(::open(box.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFolder.fd < 0)
        return links;
    for (const char* kind : {"inbox", "mirror"}) {
        const bool mirror = std::string_view(kind) == "mirror";
        if (const auto link = box.linkOnTheWay(library / kind)) {
            noteLink(*link);
            continue;
        }
        const Descriptor libraries(
            ::openat(rootFolder.fd, "libraries", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (libraries.fd < 0)
            return links;
        const Descriptor ours(::openat(libraries.fd, libraryID.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (ours.fd < 0)
            return links;
        const DirHandle devices = openBelow(ours.fd, kind);
        if (!devices)
            continue;
        while (const dirent* entry = ::readdir(devices.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat info {};
            if (::fstatat(::dirfd(devices.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISLNK(info.st_mode)) {
                noteLink(library / kind / name);
                continue;
            }
            if (!S_ISDIR(info.st_mode))
                continue;
            const DirHandle files = openBelow(::dirfd(devices.get()), entry->d_name);
            if (!files)
                continue;  // replaced meanwhile, perhaps by a link: not entered
            std::vector<std::string> leftovers;
            while (const dirent* file = ::readdir(files.get())) {
                const std::string fileName = file->d_name;
                if (!isTemporaryOf(fileName, mirror))
                    continue;
                struct stat fileInfo {};
                if (::fstatat(::dirfd(files.get()), file->d_name, &fileInfo, AT_SYMLINK_NOFOLLOW) !=
                        0 ||
                    !S_ISREG(fileInfo.st_mode) || fileInfo.st_mtim.tv_sec >= before)
                    continue;
                leftovers.push_back(fileName);
            }
            for (const auto& fileName : leftovers)
                ::unlinkat(::dirfd(files.get()), fileName.c_str(), 0);
        }
    }
    return links;
}

}  // namespace quillmere
