// Constant tables: a fixed-size array wrapped in a literal type, so that
// tables can be computed by constexpr functions and still be plain data, and
// the count of a table's rows taken from its initialiser.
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

// The number of rows of a table, as its initialiser gave them.
template <typename T, UINTN N>
constexpr UINTN HwmCountOf(const T (&)[N]) {
  return N;
}

template <typename T, UINTN N>
constexpr UINTN HwmCountOf(const HwmTable<T, N> &) {
  return N;
}

// Instantiated with a tag named after a table, its row count and the count
// its device documents: a table with a row too many or too few fails here,
// and the compiler's note names the table and shows both numbers, as in
// "HwmRowCount<mHwmPortInitPairsRows, 87, 88>".
template <typename TABLE, UINTN Rows, UINTN Documented>
struct HwmRowCount {
  static_assert(Rows == Documented, "a table has another number of rows than documented");
  static constexpr bool Matches = true;
};

#define HWM_EXPECT_ROWS(Table, Documented)                                          \
  struct Table##Rows;                                                               \
  static_assert(HwmRowCount<Table##Rows, HwmCountOf(Table), (Documented)>::Matches, \
                #Table " has another number of rows than documented")

#endif  // HWM_TABLE_H_
