set(HWM_PORT_FAMILY_SOURCES
    port_family/PortFamily.cpp port_family/PortRegisters.cpp port_family/PortReaders.cpp
    port_family/PortWriters.cpp port_family/PortFanControl.cpp)
