#include "QuillmereUI/Desktop/TrayWatch.hpp"

// The interface has no code of its own; this file gives its change signal a home.
#include "moc_TrayWatch.cpp"
