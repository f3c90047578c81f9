/*
 * Hands the command line to `Entry::main`, whose result becomes the exit status.
 */
#include "QuillmereRecorder/Entry.hpp"

int main(int argc, char** argv) { return quillmere::Entry::main(argc, argv); }
