// The B Plus host engine of tools/bplus_host, compiled into the test
// support library so that tests can run the host in-process (on the other
// end of the null-modem pair) as well as the tool as a process.
#include "tools/bplus_host/host.cpp"
