# 32-bit little-endian MIPS routers (OpenWrt mipsel_24kc: MT7621 and friends).
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(SR_CROSS_TRIPLET mipsel-linux-gnu)
set(SR_CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
# 64-bit atomics of a 32-bit MIPS come from libatomic.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
# OpenWrt's C library (musl) has a 64-bit off_t and time_t on every CPU;
# Debian's mipsel glibc needs asking for both (readdir fails with EOVERFLOW on
# large inode numbers otherwise, and dates after 2038 do not fit).
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
string(APPEND CMAKE_C_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
