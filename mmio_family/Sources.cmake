set(HWM_MMIO_FAMILY_SOURCES mmio_family/MmioFamily.cpp)
