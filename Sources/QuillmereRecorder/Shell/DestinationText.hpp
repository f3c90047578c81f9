#pragma once

#include <string>

#include "QuillmereSender/Sender.hpp"

namespace quillmere {

/// The word for the link to the paired library that the menu and the recording page show after
/// its name: "混み合っています" while it answers only that it is overloaded, "つながりません"
/// while it cannot be reached otherwise, else its pairing state ("未登録", "許可待ち",
/// "許可済み").
std::string destinationWord(const Sender::Status& status);

}  // namespace quillmere
