// tracefwd is a program, not a library: its parts (message format, options,
// destinations, filters) are compiled into this test program here, so that
// their rules are tested directly.
#include "tools/tracefwd/destination.cc"
#include "tools/tracefwd/forwarder.cc"
#include "tools/tracefwd/options.cc"
#include "tools/tracefwd/ring_follower.cc"
#include "tools/tracefwd/syslog_message.cc"
