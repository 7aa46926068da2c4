// TCP ports on 127.0.0.1 for the database servers that tests start.
#pragma once

namespace orvet::test {

// A port free at the moment of asking (0 when none could be had); the caller
// retries if another process takes it first.
int FreeLoopbackPort();
// Whether something accepts connections on the port.
bool AcceptsOnLoopback(int port);

}  // namespace orvet::test
