#pragma once

// How the C library's allocator treats memory that the drawing threads free: kept from frame to frame
// within a job, handed back when the job is done. Set once by `main` for the commands that draw.

#include <cstddef>

namespace base::allocator {

/// Lets every thread keep the memory it frees for its next allocation, up to a bound, instead of handing it
/// back to the system and taking page faults to fill it again. The SVG renderer makes and frees frame-sized
/// surfaces for every filtered element, about a hundred a frame; with the allocator's defaults each of them
/// is a fresh mapping or a heap trimmed and regrown, and most of such a frame's time goes to page faults.
/// Set here: blocks up to 32 MiB (a 3840x2160 surface) come from the threads' heaps instead of mappings of
/// their own, and up to 64 MiB of free memory stays at the top of a heap (also a per-thread heap's last
/// piece, which would otherwise be unmapped whenever its one large block is freed). Call it before the
/// work starts; threads already running follow it from then on. Does nothing where the C library is not
/// glibc.
void keep_freed_memory();

/// Hands the memory that every thread keeps free back to the system, so that a process that made frames
/// and goes on (the service after a batch) holds no free memory beyond what fragmentation pins. Called
/// when a job's last frame is done; the next job's first frame fills its worker's memory again. Without
/// keep_freed_memory, only after a job of `frames` > 1: a lone frame (each preview request) frees too
/// little to be worth the walk over every heap. Does nothing where the C library is not glibc.
void release_freed_memory(std::size_t frames);

}  // namespace base::allocator
