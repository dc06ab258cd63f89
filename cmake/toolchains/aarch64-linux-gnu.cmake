# 64-bit ARM routers (OpenWrt aarch64_cortex-a53 and friends).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SR_CROSS_TRIPLET aarch64-linux-gnu)
set(SR_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
