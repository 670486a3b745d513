#pragma once

#include <cstdint>

namespace bench_support {

// Global operator new calls made so far by the whole process (every benchmark binary replaces the
// global allocation functions with counting ones); benches report the difference.
std::uint64_t allocation_count();

}  // namespace bench_support
