// The system log sink's one switch (the sink itself is VELQSysLog in
// velq/syslog.h).
#pragma once

namespace velq::platform {

// When on, each message of error priority or worse is also printed on
// standard error while standard error is a terminal, so that a person who
// starts a program by hand sees why it failed; the logs are unchanged. Off
// by default: the programs that share the sink and serve other programs
// (the simulated appliance's programs) keep their standard error to themselves.
void EchoErrorsOnTerminal(bool on);

}  // namespace velq::platform
