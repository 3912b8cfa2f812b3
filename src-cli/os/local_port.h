// The local end of a forwarded port: whether a listener can be put on a port
// of 127.0.0.1, asked before ssh is told to forward it, so that a port some
// other program holds is named instead of failing silently.
#pragma once

#include <optional>
#include <string>

namespace korvane {

// Why no listener can be put on port (1 to 65535) of 127.0.0.1 now, as lower-
// case text ("address already in use"); nothing when one can. The port is
// bound as ssh binds a forward's listener, and let go at once.
std::optional<std::string> localPortRefusal(int port);

}  // namespace korvane
