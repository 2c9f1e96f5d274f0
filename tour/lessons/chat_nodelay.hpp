// The guard that both chat servers share, TCP_NODELAY, and its scene: ten
// clients take turns, and the time of every delivery is measured.
#pragma once

#include "stage/without.hpp"

namespace tour {

// The scene of a chat server's nodelay guard.
void chat_nodelay(Run& r);

// The guard of a chat server that sets TCP_NODELAY, taken away alike for
// both: the benchmark's preload library keeps Nagle's algorithm.
Guard nagle_kept(Guard g);

}  // namespace tour
