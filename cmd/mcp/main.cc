/*
 * Hands the command line to runMain() and returns its result.
 */
#include "cmd/mcp/startup.h"

int main(int argc, char** argv) { return halvoro::mcp::runMain(argc, argv); }
