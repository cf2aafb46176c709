/*
 * Hands the command line unchanged to the shell's run().
 */
#include "startup.hpp"

int main(int argc, char** argv) {
    tolvane::shell::run(argc, argv);
}
