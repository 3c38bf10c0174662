set(HWM_MMIO_FAMILY_SOURCES
    mmio_family/MmioFamily.cpp mmio_family/MmioFanControl.cpp mmio_family/MmioReaders.cpp
    mmio_family/MmioWriters.cpp mmio_family/WindowArbitration.cpp)
