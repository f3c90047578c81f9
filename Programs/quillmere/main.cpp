/*
 * Hands the command line to `QuillmereApp::main`, whose result becomes the exit status.
 */
#include "QuillmereApp/QuillmereApp.hpp"

int main(int argc, char** argv) { return quillmere::QuillmereApp::main(argc, argv); }
