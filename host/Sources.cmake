set(HWM_HOST_SOURCES host/Entry.cpp host/Guids.cpp host/InitHook.cpp)
