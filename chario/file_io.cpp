// File wrappers over the DOS file services. FHANDLE carries the DOS handle
// in its low 16 bits; 0 means the open failed (callers test for 0).
#include <cstdint>

#include "chario/chario.h"

namespace {
int dos_handle(FHANDLE fh) { return static_cast<int>(fh & 0xFFFF); }
}  // namespace

// Opens with the run time's mode flags (VF_*); a created file may be read
// and written.
FHANDLE vdx_file_open_(const char* name, std::uint16_t mode) {
    const int h = pc_dos_open(name, mode);
    if (h <= 0) return 0;
    return static_cast<FHANDLE>(h & 0xFFFF);
}

std::int16_t vdx_file_close_(FHANDLE fh) {
    if (dos_handle(fh) == 0) return -1;
    return static_cast<std::int16_t>(pc_dos_close(dos_handle(fh)));
}

// Up to n bytes: the count, 0 at the end, -1 on error. The count is a
// 16-bit word: above 32767 it reads as negative, and callers take any
// result other than -1 as unsigned.
std::int16_t vdx_file_read_(FHANDLE fh, void* buf, std::uint16_t n) {
    if (dos_handle(fh) == 0) return -1;
    return static_cast<std::int16_t>(pc_dos_read(dos_handle(fh), buf, n));
}

// n bytes: the count written (short when the disk is full) or -1; the count
// is a 16-bit word as for the read.
std::int16_t vdx_file_write_(FHANDLE fh, const void* buf, std::uint16_t n) {
    if (dos_handle(fh) == 0) return -1;
    return static_cast<std::int16_t>(pc_dos_write(dos_handle(fh), buf, n));
}

std::int32_t vdx_file_seek_(FHANDLE fh, std::int32_t offset, std::int16_t whence) {
    if (dos_handle(fh) == 0) return -1;
    return pc_dos_seek(dos_handle(fh), offset, whence);
}

std::int16_t vdx_file_stat_(const char* name, vdx_stat_t* st) {
    pc_stat_t ps{};
    if (pc_dos_stat(name, &ps) != 0) return -1;
    st->st_size = ps.size;
    st->st_modtime = ps.mtime;
    return 0;
}

std::int16_t vdx_file_delete_(const char* name) { return pc_dos_delete(name) == 0 ? 0 : -1; }
