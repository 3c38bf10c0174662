// A fixed-size array wrapped in a literal type, so that constant tables can
// be computed by constexpr functions and still be plain data.
#ifndef HWM_TABLE_H_
#define HWM_TABLE_H_

#include "HwmBase.h"

template <typename T, UINTN N>
struct HwmTable {
  T Item[N];

  constexpr const T &operator[](UINTN Index) const { return Item[Index]; }
  constexpr T &operator[](UINTN Index) { return Item[Index]; }
  static constexpr UINTN Count() { return N; }
  constexpr const T *begin() const { return Item; }
  constexpr const T *end() const { return Item + N; }
};

#endif  // HWM_TABLE_H_
