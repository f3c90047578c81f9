#include "QuillmereUI/Desktop/SystemSettingsLinks.hpp"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace quillmere {

namespace {

const SystemSettingsLinks::Tool gnomeSound{"gnome-control-center", {"sound"}};
const SystemSettingsLinks::Tool kdeSound{"systemsettings", {"kcm_pulseaudio"}};
// Desktops without a settings program of their own for sound (Xfce, LXQt, window managers alone)
// have one of the PulseAudio/PipeWire mixers instead.
const SystemSettingsLinks::Tool pavucontrol{"pavucontrol", {}};
const SystemSettingsLinks::Tool pavucontrolQt{"pavucontrol-qt", {}};
const SystemSettingsLinks::Tool pwvucontrol{"pwvucontrol", {}};
const SystemSettingsLinks::Tool mateVolume{"mate-volume-control", {}};
const SystemSettingsLinks::Tool gnomeNotifications{"gnome-control-center", {"notifications"}};
const SystemSettingsLinks::Tool kdeNotifications{"systemsettings", {"kcm_notifications"}};

bool isKDE(const std::string& desktop) { return desktop.find("KDE") != std::string::npos; }

}  // namespace

const std::vector<SystemSettingsLinks::Tool>& SystemSettingsLinks::tools(std::string_view anchor) {
    // The microphone and the computer's own sound are both chosen and turned up in the sound
    // settings; nothing here has a switch that refuses either to a program. Reading other
    // programs' folders and disk encryption have no settings page on a Linux desktop.
    static const std::map<std::string, std::vector<Tool>, std::less<>> table{
        {"Privacy_Microphone",
         {gnomeSound, kdeSound, pavucontrol, pavucontrolQt, pwvucontrol, mateVolume}},
        {"Privacy_ScreenCapture",
         {gnomeSound, kdeSound, pavucontrol, pavucontrolQt, pwvucontrol, mateVolume}},
        {"Notifications", {gnomeNotifications, kdeNotifications}},
        {"Privacy_AllFiles", {}},
        {"FileVault", {}},
    };
    static const std::vector<Tool> none;
    auto found = table.find(anchor);
    return found == table.end() ? none : found->second;
}

SystemSettingsLinks::SystemSettingsLinks(Launcher launcher, Finder finder,
                                         std::optional<std::string> desktop)
    : launcher_(std::move(launcher)), finder_(std::move(finder)) {
    if (!launcher_)
        launcher_ = [](const std::string& program, const std::vector<std::string>& arguments) {
            QStringList list;
            for (const auto& argument : arguments)
                list << QString::fromStdString(argument);
            return QProcess::startDetached(QString::fromStdString(program), list);
        };
    if (!finder_)
        finder_ = [](const std::string& program) {
            return !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty();
        };
    if (desktop) {
        desktop_ = *desktop;
    } else if (const char* current = std::getenv("XDG_CURRENT_DESKTOP")) {
        desktop_ = current;
    }
}

std::optional<SystemSettingsLinks::Tool> SystemSettingsLinks::tool(std::string_view anchor) const {
    std::vector<Tool> ordered = tools(anchor);
    if (isKDE(desktop_)) {
        std::stable_partition(ordered.begin(), ordered.end(),
                              [](const Tool& tool) { return tool.program == kdeSound.program; });
    }
    for (const auto& candidate : ordered) {
        if (finder_(candidate.program))
            return candidate;
    }
    return std::nullopt;
}

bool SystemSettingsLinks::open(std::string_view anchor) const {
    auto chosen = tool(anchor);
    return chosen && launcher_(chosen->program, chosen->arguments);
}

std::string SystemSettingsLinks::installText(std::string_view anchor) {
    // The one mixer that works on every desktop with PulseAudio or PipeWire, and is packaged.
    if (anchor == "Privacy_Microphone" || anchor == "Privacy_ScreenCapture")
        return "音の設定を開くプログラムが入っていません。pavucontrol を入れると、ここから開けます"
               "（sudo apt install pavucontrol）";
    return {};
}

bool openPrivacy(const std::string& anchor) { return SystemSettingsLinks().open(anchor); }

bool canOpenPrivacy(const std::string& anchor) { return SystemSettingsLinks().canOpen(anchor); }

}  // namespace quillmere
