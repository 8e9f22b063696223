// Corner squares, the squares table and the module's two pure functions.
#pragma once

#include "common/pyref.hpp"

namespace betting {

// Constants shared by everything that runs the ladder (borrowed, built by the load).
struct Constants {
  PyObject* squares_pairs[6][2];  // the ints of the squares table, in table order
  PyObject* squares_table[6];     // the same as six 2-tuples, what each draw chooses from
  PyObject* offsets[3];           // 1, 3, 4: the other numbers of a square
  PyObject* levels[7];            // ints 0..6 (entries 0 and 1 unused as levels)
  PyObject* int4;                 // left operand of 4 * base_unit
  PyObject* str_math;
  PyObject* str_ceil;
};
const Constants& constants();

}  // namespace betting
