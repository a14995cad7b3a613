/*
 * Hands the command line to the startup code and returns its result as the exit status.
 */
#include "startup/startup.hpp"

int main(int argc, char** argv) { return bv::startup::run(argc, argv); }
