set(HWM_PORT_FAMILY_SOURCES port_family/PortFamily.cpp)
