/*
 * Passes the arguments to `toolMain` and returns its exit status.
 */
#include "commands/entry.hpp"

int main(int argc, char** argv) { return kiv::toolMain(argc, argv); }
