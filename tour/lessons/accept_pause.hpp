// A guard that several servers share: out of descriptors, accept fails at
// once with a connection still pending, and a server that asked again at
// once would spin; each of them pauses instead. Its scene lets one client
// in, then keeps a second waiting while the server has no descriptor for
// it, and measures what the server spends meanwhile.
#pragma once

#include <functional>

#include "stage/without.hpp"

namespace tour {

// The scene of the guard, on `port` as it is and on `port` + 1 without it.
std::function<void(Run&)> accept_pause(int port);

}  // namespace tour
