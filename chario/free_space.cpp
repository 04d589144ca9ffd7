// Free disk space and the largest obtainable heap block.
#include <cstdint>
#include <limits>

#include "chario/chario.h"

namespace {
constexpr std::uint16_t NO_DRIVE = 0xFFFF;
constexpr std::int32_t MEM_LARGEST_TRY = 65534;
constexpr std::int32_t MEM_SMALLEST_TRY = 1022;
constexpr std::int32_t MEM_STEP = 1024;
}  // namespace

// Free bytes on a drive (0 current, 1 A:, ...), -1 for a drive that does not
// exist. A figure above what the result holds is reported as its largest
// value rather than wrapping negative.
std::int32_t dfree(std::int16_t drive) {
    std::uint16_t sectors_per_cluster = 0;
    std::uint16_t free_clusters = 0;
    std::uint16_t bytes_per_sector = 0;
    pc_dos_diskfree(drive, &sectors_per_cluster, &free_clusters, &bytes_per_sector);
    if (sectors_per_cluster == NO_DRIVE) return -1;
    const std::uint64_t bytes = static_cast<std::uint64_t>(sectors_per_cluster) * free_clusters * bytes_per_sector;
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(bytes > limit ? limit : bytes);
}

// Largest zero-filled block the heap gives, tried from 65534 down to 1022
// in steps of 1024; 0 when none can be had.
std::int32_t memavail() {
    for (std::int32_t size = MEM_LARGEST_TRY; size >= MEM_SMALLEST_TRY; size -= MEM_STEP) {
        if (void* block = pc_calloc(static_cast<std::size_t>(size)); block != nullptr) {
            pc_free(block);
            return size;
        }
    }
    return 0;
}
