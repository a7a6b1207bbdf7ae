// serveMain.cpp: the cimom-serve program, which "cimom serve" runs in its
// own place; its arguments are the settings that follow "serve".
#include <signal.h>

#include "server.h"

int main(int argc, char **argv) {
    // A SIGCHLD ignored by whoever started us would make the kernel reap the
    // provider's move program before its waitpid could see it.
    signal(SIGCHLD, SIG_DFL);
    return cimxml::serveCommand(argc, argv);
}
