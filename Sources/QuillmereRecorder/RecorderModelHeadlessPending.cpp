// Stand-ins for file sending until its own file takes over; that file removes this one.

#include "QuillmereRecorder/RecorderModel.hpp"

namespace quillmere {

void RecorderModel::sendFiles(const std::vector<std::filesystem::path>&) {}
void RecorderModel::setFileDevice(const std::string&) {}

}  // namespace quillmere
