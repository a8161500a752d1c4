// tracectl is a program, not a library: its parts that need no configuration
// (command line, values, JSON, tables) are compiled into this test program
// here, so that their rules are tested directly.
#include "tools/tracectl/cli.cc"
#include "tools/tracectl/json.cc"
#include "tools/tracectl/table.cc"
#include "tools/tracectl/values.cc"
