// Constants that both monitor families share.
#ifndef HWM_MONITOR_H_
#define HWM_MONITOR_H_

// A fan-control map register field that names no register.
#define HWM_REGISTER_ABSENT 0xFFFF

// Fan speed in RPM is this dividend over twice the tachometer count.
#define HWM_FAN_SPEED_DIVIDEND 1350000u

#endif  // HWM_MONITOR_H_
