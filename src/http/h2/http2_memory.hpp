#pragma once
// nghttp2's allocations, served from blocks the thread keeps for reuse.
// nghttp2 allocates and frees a handful of small blocks for every stream (the
// stream itself, its outbound frames, the header fields it decodes and the
// entries of the header tables), each a search of the general allocator's
// bins. Blocks of up to 4 KiB are kept per thread in size classes (a bounded
// number of each, under 100 KiB per thread in all) and handed out again;
// larger ones come from the general allocator as before.

#include <nghttp2/nghttp2.h>

namespace zk::http {

// The allocator to create sessions with; valid for the life of the program.
nghttp2_mem* http2Memory();

}  // namespace zk::http
