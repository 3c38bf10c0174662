# The large scenario of the `hwmsim run` benchmark: the default board, a
# boot, init, then HWM_LARGE_SCENARIO_ROUNDS rounds that read and write every
# id from 0 to 261 (the writes with the round number as value).
set(HWM_LARGE_SCENARIO_ROUNDS 10)
set(HWM_LARGE_SCENARIO ${CMAKE_CURRENT_BINARY_DIR}/large-scenario.json)
math(EXPR HWM_LARGE_SCENARIO_STEPS "2 + ${HWM_LARGE_SCENARIO_ROUNDS} * 262 * 2")

set(steps "{\"do\":\"load\"},\n{\"do\":\"init\"}")
foreach(round RANGE 1 ${HWM_LARGE_SCENARIO_ROUNDS})
  foreach(id RANGE 0 261)
    string(APPEND steps ",\n{\"do\":\"read\",\"id\":${id}}"
                        ",\n{\"do\":\"write\",\"id\":${id},\"value\":${round}}")
  endforeach()
endforeach()
# Rewritten only when the text changes, so builds stay incremental.
file(CONFIGURE OUTPUT ${HWM_LARGE_SCENARIO} CONTENT "{\"steps\":[\n${steps}\n]}\n" @ONLY)
