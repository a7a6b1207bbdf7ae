// main.cpp: the cimom executable.
#include "commands.h"

int main(int argc, char **argv) { return cimom::runCommandLine(argc, argv); }
