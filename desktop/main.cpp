/*
 * Passes the command line to tovik_app::main and returns its result.
 */
#include "desktop/host/application.hpp"

int main(int argc, char** argv) { return tovik_app::main(argc, argv); }
