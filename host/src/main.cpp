/*
 * Program entry point; the exit code comes from runHost.
 */
#include "host_entry.h"

int main(int argc, char** argv) { return kiv::host::runHost(argc, argv); }
