// The accept thread and the per-connection threads of the document server.
#pragma once

#include <memory>

#include "morvalen_server/server.h"

namespace morvalen_server {

// Accepts on the non-blocking `listener` until the stop flag is set or
// accept fails, handing each connection to a connection thread that waits
// for one, or else to a new detached thread. Between clients it sleeps in
// poll() on the listener and the stop signal. Closes the listener when it
// ends.
void accept_loop(std::shared_ptr<Shared> shared, int listener);

// Serves one accepted socket until the connection ends, then closes it,
// and goes on to any later connection handed to the thread while it waits.
// The caller has already counted the socket in `live`; this lowers the
// count last, after letting go of `shared`.
void serve_connection(std::shared_ptr<std::atomic<uint64_t>> live, std::shared_ptr<Shared> shared,
                      int fd);

}  // namespace morvalen_server
