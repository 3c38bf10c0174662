set(HWM_HW_SOURCES hw/HwmMath.cpp hw/MmioAccess.cpp hw/Ports.cpp hw/SuperIo.cpp hw/Tsc.cpp)
