// What the lessons of the IPv6 and any-family programs share.
#pragma once

#include <cstddef>

namespace tour {

constexpr size_t frame = 1024;

}  // namespace tour
