set(HWM_SENSORS_SOURCES
    sensors/CatalogueData.cpp sensors/Conversions.cpp sensors/Dispatch.cpp
    sensors/FixedFamily.cpp sensors/LookupCache.cpp sensors/ModuleData.cpp)
