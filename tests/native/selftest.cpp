// _quadshift_selftest: the native pieces of Quadshift's fast path, exposed
// for the tests to hold against the interpreter (a development build only).
#include "common/pyref.hpp"
#include "common/round.hpp"
#include "strategy/analysis/fast/mt.hpp"
#include "odds/exact.hpp"
#include "odds/solve.hpp"
#include "odds/stepping.hpp"
#include "strategy/analysis/fast/session.hpp"
#include "strategy/definition.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

using pyref::Ref;
using pyref::steal;

namespace {

// The refill named by a kernel argument: None for the one the fast path
// uses, else "portable", "avx2" or "avx512" where this processor runs it.
const fast::Kernels* kernel_arg(PyObject* name) {
  if (name == Py_None) return &fast::best_kernels();
  const char* text = PyUnicode_AsUTF8(name);
  if (!text) return nullptr;
  const fast::KernelList usable = fast::usable_kernels();
  for (int i = 0; i < usable.count; ++i)
    if (std::strcmp(usable.items[i]->name, text) == 0) return usable.items[i];
  PyErr_Format(PyExc_ValueError, "no kernel %s on this processor", text);
  return nullptr;
}

// kernels() -> the names of the refills this processor runs, the fast
// path's first.
PyObject* kernels(PyObject*, PyObject*) {
  const fast::KernelList usable = fast::usable_kernels();
  Ref names = steal(PyTuple_New(usable.count));
  if (!names) return nullptr;
  for (int i = 0; i < usable.count; ++i) {
    PyObject* name = PyUnicode_FromString(usable.items[i]->name);
    if (!name) return nullptr;
    PyTuple_SET_ITEM(names.get(), i, name);
  }
  return names.release();
}

bool load(PyObject* state, fast::Mt19937& mt) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != fast::Mt19937::kWords + 1) {
    PyErr_SetString(PyExc_TypeError, "expected the 625 ints of the C generator's getstate()");
    return false;
  }
  for (int i = 0; i < fast::Mt19937::kWords; ++i) {
    const unsigned long w = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(state, i));
    if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    mt.state[i] = static_cast<uint32_t>(w);
  }
  const long index = PyLong_AsLong(PyTuple_GET_ITEM(state, fast::Mt19937::kWords));
  if (index == -1 && PyErr_Occurred()) return false;
  mt.index = static_cast<int>(index);
  mt.loaded();
  return true;
}

PyObject* dump(const fast::Mt19937& mt) {
  Ref st = steal(PyTuple_New(fast::Mt19937::kWords + 1));
  if (!st) return nullptr;
  for (int i = 0; i < fast::Mt19937::kWords; ++i) {
    PyObject* w = PyLong_FromUnsignedLong(mt.state[i]);
    if (!w) return nullptr;
    PyTuple_SET_ITEM(st.get(), i, w);
  }
  PyObject* index = PyLong_FromLong(mt.index);
  if (!index) return nullptr;
  PyTuple_SET_ITEM(st.get(), fast::Mt19937::kWords, index);
  return st.release();
}

// draws(state, ops, kernel=None) -> (results, state): ops is a sequence of
// (name, arg) with name "bits" (getrandbits(arg)), "below" (_randbelow(arg)),
// "spin" (randint(0, 36) as the sessions spin, from the masks) or "draw"
// (one ladder draw as the sessions make it: (random_elements,
// permuted_squares)); "spin" and "draw" with arg 1 read on from where the
// previous one of them stopped without setting the index in between, as
// the sessions do.
PyObject* draws(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 && nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "draws(state, ops, kernel=None)");
    return nullptr;
  }
  const fast::Kernels* kernel = kernel_arg(nargs == 3 ? args[2] : Py_None);
  if (!kernel) return nullptr;
  fast::Mt19937 mt(*kernel);
  if (!load(args[0], mt)) return nullptr;
  int at = mt.index;
  Ref ops = steal(PySequence_Fast(args[1], "ops must be a sequence"));
  if (!ops) return nullptr;
  Ref results = steal(PyList_New(0));
  if (!results) return nullptr;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(ops.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* op = PySequence_Fast_GET_ITEM(ops.get(), i);
    const char* name;
    long arg;
    if (!PyArg_ParseTuple(op, "sl", &name, &arg)) return nullptr;
    Ref item;
    const bool masked = std::strcmp(name, "spin") == 0 || std::strcmp(name, "draw") == 0;
    if (!masked || arg != 1) {
      mt.seek(at);
      at = mt.index;
    }
    if (std::strcmp(name, "bits") == 0 && arg >= 1 && arg <= 32) {
      item = steal(PyLong_FromUnsignedLong(mt.bits(static_cast<int>(arg))));
    } else if (std::strcmp(name, "below") == 0 && arg >= 1 && arg <= 0xffffffffL) {
      item = steal(PyLong_FromUnsignedLong(mt.below(static_cast<uint32_t>(arg))));
    } else if (std::strcmp(name, "spin") == 0 && (arg == 0 || arg == 1)) {
      item = steal(PyLong_FromUnsignedLong(fast::spin(mt, at)));
    } else if (std::strcmp(name, "draw") == 0 && (arg == 0 || arg == 1)) {
      fast::Plan plan{};
      fast::Session s(plan);
      fast::draw(mt, at, s);
      Ref elements = steal(PyList_New(6));
      Ref permuted = steal(PyList_New(6));
      if (!elements || !permuted) return nullptr;
      int random_elements[6], permuted_squares[6];
      s.squares(random_elements, permuted_squares);
      for (int k = 0; k < 6; ++k) {
        PyList_SET_ITEM(elements.get(), k, PyLong_FromLong(random_elements[k]));
        PyList_SET_ITEM(permuted.get(), k, PyLong_FromLong(permuted_squares[k]));
      }
      item = steal(PyTuple_Pack(2, elements.get(), permuted.get()));
    } else {
      PyErr_Format(PyExc_ValueError, "unknown op (%s, %ld)", name, arg);
      return nullptr;
    }
    if (!item || PyList_Append(results.get(), item.get()) < 0) return nullptr;
    if (!masked) at = mt.index;
  }
  mt.seek(at);
  Ref st = steal(dump(mt));
  if (!st) return nullptr;
  return PyTuple_Pack(2, results.get(), st.get());
}

PyObject* money_object(const fast::Money& x) {
  return x.is_int ? PyLong_FromLongLong(static_cast<long long>(x.value)) : PyFloat_FromDouble(x.value);
}

bool number_arg(PyObject* o, fast::Number& out) {
  if (PyFloat_CheckExact(o)) {
    out = {PyFloat_AS_DOUBLE(o), false};
    return true;
  }
  if (PyLong_CheckExact(o) || PyBool_Check(o)) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    out = {static_cast<double>(v), true};
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "expected an exact int, bool or float");
  return false;
}

// The four session arguments as a plan: 1 made, 0 refused by the native
// session, -1 error.
int plan_args(PyObject* const* args, fast::Plan& plan) {
  fast::Number v[4];
  for (int k = 0; k < 4; ++k)
    if (!number_arg(args[k], v[k])) return -1;
  return fast::make_plan(v[0], v[1], v[2], v[3], plan) ? 1 : 0;
}

// session(state, base_unit, initial_balance, goal, max_loss, kernel=None)
// -> (trace, verdict, state) or None when the native session refuses the
// arguments. One native session, a spin at a time; trace has one
// (level, sublevel, bet_amount, difference_bet or None, balance,
// checkpoint_balance) per spin, the first two as before the spin, the rest
// after it, with the interpreter's types.
PyObject* session(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 5 && nargs != 6) {
    PyErr_SetString(PyExc_TypeError, "session(state, base_unit, initial_balance, goal, max_loss, kernel=None)");
    return nullptr;
  }
  const fast::Kernels* kernel = kernel_arg(nargs == 6 ? args[5] : Py_None);
  if (!kernel) return nullptr;
  fast::Mt19937 mt(*kernel);
  if (!load(args[0], mt)) return nullptr;
  fast::Plan plan;
  const int planned = plan_args(args + 1, plan);
  if (planned <= 0) return planned < 0 ? nullptr : Py_NewRef(Py_None);
  fast::Session s(plan);
  Ref trace = steal(PyList_New(0));
  if (!trace) return nullptr;
  for (;;) {
    const int level = s.level, sublevel = s.sublevel;
    const uint64_t spins = s.spins;
    uint64_t budget = 1;
    fast::Passes one{0, 1, 0};
    const fast::Stop stop = fast::passes_loop(mt.kernels())(mt, plan, s, one, budget);
    if (stop == fast::Stop::handover) {
      PyErr_SetString(PyExc_OverflowError, "the session left the native range");
      return nullptr;
    }
    if (s.spins == spins) break;  // the loop ended, or the stake was refused
    Ref diff = steal(sublevel ? PyFloat_FromDouble(s.difference_bet) : Py_NewRef(Py_None));
    Ref bet = steal(money_object(s.bet_amount));
    Ref balance = steal(money_object(s.balance));
    Ref checkpoint = steal(money_object(s.checkpoint_balance));
    if (!diff || !bet || !balance || !checkpoint) return nullptr;
    Ref item = steal(Py_BuildValue("(iiOOOO)", level, sublevel, bet.get(), diff.get(), balance.get(), checkpoint.get()));
    if (!item || PyList_Append(trace.get(), item.get()) < 0) return nullptr;
  }
  const fast::Verdict verdict = fast::verdict(plan, s);
  const char* answer = verdict == fast::Verdict::yes ? "yes" : verdict == fast::Verdict::no ? "no" : nullptr;
  Ref st = steal(dump(mt));
  if (!st) return nullptr;
  if (!answer) return Py_BuildValue("(OOO)", trace.get(), Py_None, st.get());
  return Py_BuildValue("(OsO)", trace.get(), answer, st.get());
}

// sessions(state, base_unit, initial_balance, goal, max_loss, count, kernel)
// -> (yes, seconds, state): count native sessions in a row, as the passes of
// an estimate play them, timed; yes counts the "yes" verdicts. None when the
// native session refuses the arguments or one leaves its range.
PyObject* sessions(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 7) {
    PyErr_SetString(PyExc_TypeError, "sessions(state, base_unit, initial_balance, goal, max_loss, count, kernel)");
    return nullptr;
  }
  const fast::Kernels* kernel = kernel_arg(args[6]);
  if (!kernel) return nullptr;
  fast::Mt19937 mt(*kernel);
  if (!load(args[0], mt)) return nullptr;
  const long long count = PyLong_AsLongLong(args[5]);
  if (count == -1 && PyErr_Occurred()) return nullptr;
  fast::Plan plan;
  const int planned = plan_args(args + 1, plan);
  if (planned <= 0) return planned < 0 ? nullptr : Py_NewRef(Py_None);
  fast::Passes passes{0, static_cast<long>(count), 0};
  const auto t0 = std::chrono::steady_clock::now();
  if (count > 0) {
    fast::Session s(plan);
    uint64_t budget = ~uint64_t{0};
    if (fast::passes_loop(mt.kernels())(mt, plan, s, passes, budget) != fast::Stop::done) Py_RETURN_NONE;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const long long yes = passes.yes;
  Ref st = steal(dump(mt));
  if (!st) return nullptr;
  return Py_BuildValue("(LdO)", yes, std::chrono::duration<double>(t1 - t0).count(), st.get());
}

// block(state, kernel, steps) -> (state, words, masks): the state after
// steps refills by the kernel (none: the block loaded as it is), the
// tempered words of its block and the next block's first words, and the
// acceptance masks as bytes, one mask after the other.
PyObject* block(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "block(state, kernel, steps)");
    return nullptr;
  }
  const fast::Kernels* kernel = kernel_arg(args[1]);
  if (!kernel) return nullptr;
  fast::Mt19937 mt(*kernel);
  if (!load(args[0], mt)) return nullptr;
  const long steps = PyLong_AsLong(args[2]);
  if (steps == -1 && PyErr_Occurred()) return nullptr;
  for (long i = 0; i < steps; ++i) mt.seek(fast::kWords + 1);
  Ref words = steal(PyTuple_New(fast::kSpan));
  if (!words) return nullptr;
  for (int i = 0; i < fast::kSpan; ++i) {
    PyObject* w = PyLong_FromUnsignedLong(mt.words()[i]);
    if (!w) return nullptr;
    PyTuple_SET_ITEM(words.get(), i, w);
  }
  Ref masks = steal(PyBytes_FromStringAndSize(nullptr, fast::kClasses * fast::kMaskBytes));
  if (!masks) return nullptr;
  for (int c = 0; c < fast::kClasses; ++c)
    std::memcpy(PyBytes_AS_STRING(masks.get()) + c * fast::kMaskBytes, mt.accepted(static_cast<fast::Accept>(c)),
                fast::kMaskBytes);
  mt.index = fast::kWords;
  Ref st = steal(dump(mt));
  if (!st) return nullptr;
  return PyTuple_Pack(3, st.get(), words.get(), masks.get());
}

// refills(state, blocks, kernel) -> seconds: the time of `blocks` block
// refills (twist, temper, masks) in a row with nothing else, the floor under
// the refills of the native sessions.
PyObject* refills(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "refills(state, blocks, kernel)");
    return nullptr;
  }
  const fast::Kernels* kernel = kernel_arg(args[2]);
  if (!kernel) return nullptr;
  fast::Mt19937 mt(*kernel);
  if (!load(args[0], mt)) return nullptr;
  const long blocks = PyLong_AsLong(args[1]);
  if (blocks == -1 && PyErr_Occurred()) return nullptr;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < blocks; ++i) mt.seek(fast::kWords + 1);
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  volatile uint32_t keep = mt.words()[0];  // keeps the refills from being optimised away
  (void)keep;
  return PyFloat_FromDouble(spent.count());
}

// The interpreter's own way of making words: twist a block when it is used
// up, temper each word as it is taken.
struct ClassicMt {
  uint32_t mt[624];
  int index;
  uint32_t next() {
    if (index >= 624) {
      for (int kk = 0; kk < 624; ++kk) {
        const uint32_t y = (mt[kk] & 0x80000000U) | (mt[(kk + 1) % 624] & 0x7fffffffU);
        mt[kk] = mt[(kk + 397) % 624] ^ (y >> 1) ^ ((y & 1U) ? 0x9908b0dfU : 0U);
      }
      index = 0;
    }
    uint32_t y = mt[index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
  }
};

// The fast path's own way, without the acceptance masks of its draws:
// twist and temper a whole block when it is used up, then hand out words.
struct BlockMt {
  uint32_t state[624];
  uint32_t out[624];
  int index;
  void loaded() { fast::temper_words(state, out); }
  uint32_t next() {
    if (index >= 624) {
      fast::twist_block(state);
      fast::temper_words(state, out);
      index = 0;
    }
    return out[index++];
  }
};

template <class Gen>
double time_words(Gen& gen, long long count, uint32_t& sink) {
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t acc = 0;
  for (long long i = 0; i < count; ++i) acc ^= gen.next();
  const auto t1 = std::chrono::steady_clock::now();
  sink ^= acc;
  return std::chrono::duration<double>(t1 - t0).count();
}

// words(state, count) -> (seconds, state): a bare loop drawing count words,
// timed; the fastest of the interpreter's classic loop and the fast path's
// block generator without its masks, so that the figure is not flattered
// by a slow reference.
PyObject* words(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "words(state, count)");
    return nullptr;
  }
  fast::Mt19937 mt;
  if (!load(args[0], mt)) return nullptr;
  const long long count = PyLong_AsLongLong(args[1]);
  if (count == -1 && PyErr_Occurred()) return nullptr;
  ClassicMt classic;
  BlockMt block;
  for (int i = 0; i < 624; ++i) classic.mt[i] = block.state[i] = mt.state[i];
  classic.index = block.index = mt.index;
  block.loaded();
  uint32_t sink = 0;
  const double t_classic = time_words(classic, count, sink);
  const double t_block = time_words(block, count, sink);
  const double t_fast = time_words(mt, count, sink);
  // Keeps the loops from being optimised away.
  volatile uint32_t keep = sink;
  (void)keep;
  for (int i = 0; i < 624; ++i)
    if (classic.mt[i] != mt.state[i] || block.state[i] != mt.state[i] || classic.index != mt.index ||
        block.index != mt.index) {
      PyErr_SetString(PyExc_AssertionError, "the generators disagree");
      return nullptr;
    }
  Ref st = steal(dump(mt));
  if (!st) return nullptr;
  const double best = std::min({t_classic, t_block, t_fast});
  return Py_BuildValue("(dO)", best, st.get());
}

// round1(x), round2(x): the native round(x, 1) and round(x, 2).
template <int Digits>
PyObject* native_round(PyObject*, PyObject* x) {
  const double v = PyFloat_AsDouble(x);
  if (v == -1.0 && PyErr_Occurred()) return nullptr;
  if (!std::isfinite(v) || std::fabs(v) > decimal::kLimit<Digits>) {
    PyErr_SetString(PyExc_ValueError, "outside the native round's range");
    return nullptr;
  }
  return PyFloat_FromDouble(decimal::round<Digits>(v));
}

// A reproducible stream of 64-bit values for the sweeps.
struct SplitMix {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// Compares a native rounding with the builtin round(x, ndigits), bit for bit.
struct Sweep {
  PyObject* round_fn;
  PyObject* ndigits;
  double (*native)(double);
  double limit;
  long long checked = 0;
  long long mismatched = 0;
  double first_bad = 0.0;

  bool check(double x) {
    if (!std::isfinite(x) || std::fabs(x) > limit) return true;
    Ref fx = steal(PyFloat_FromDouble(x));
    if (!fx) return false;
    PyObject* args[] = {fx.get(), ndigits};
    Ref want = steal(PyObject_Vectorcall(round_fn, args, 2, nullptr));
    if (!want) return false;
    const double w = PyFloat_AS_DOUBLE(want.get());
    const double got = native(x);
    ++checked;
    if (std::memcmp(&w, &got, sizeof w) != 0) {
      if (mismatched++ == 0) first_bad = x;
    }
    return true;
  }
  bool check_with_neighbours(double x) {
    return check(x) && check(std::nextafter(x, INFINITY)) && check(std::nextafter(x, -INFINITY)) &&
           check(-x) && check(std::nextafter(-x, INFINITY)) && check(std::nextafter(-x, -INFINITY));
  }
};

// round2_sweep(kind, start, count, seed) -> (checked, mismatches, first bad value or None)
// compares the native round to two decimals with round(x, 2), round1_sweep
// the one to one decimal with round(x, 1); with d the number of decimals:
//   "ties":   x = (2k + 1) / 2^(d+1) for k in [start, start + count), the
//             exact ties of rounding to d decimals, with both neighbours and signs;
//   "cents":  n / 10^d and (n + 1/2) / 10^d for random n below 2^start, with
//             neighbours and signs (the values the ladder produces);
//   "random": count random doubles, magnitudes 2^-12 .. 2^45, both signs;
//   "bits":   count random bit patterns in range.
PyObject* round_sweep(PyObject* const* args, Py_ssize_t nargs, int decimals) {
  const char* kind;
  long long start, count;
  unsigned long long seed;
  if (nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "round_sweep(kind, start, count, seed)");
    return nullptr;
  }
  kind = PyUnicode_AsUTF8(args[0]);
  if (!kind) return nullptr;
  start = PyLong_AsLongLong(args[1]);
  if (start == -1 && PyErr_Occurred()) return nullptr;
  count = PyLong_AsLongLong(args[2]);
  if (count == -1 && PyErr_Occurred()) return nullptr;
  seed = PyLong_AsUnsignedLongLong(args[3]);
  if (seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;

  Ref builtins_round = steal(PyUnicode_InternFromString("round"));
  if (!builtins_round) return nullptr;
  PyObject* round_fn = PyDict_GetItemWithError(PyEval_GetBuiltins(), builtins_round.get());
  if (!round_fn) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_NameError, "no round");
  Ref ndigits = steal(PyLong_FromLong(decimals));
  if (!ndigits) return nullptr;
  Sweep sw = decimals == 2
                 ? Sweep{round_fn, ndigits.get(), [](double x) { return decimal::round<2>(x); }, decimal::kLimit<2>}
                 : Sweep{round_fn, ndigits.get(), [](double x) { return decimal::round<1>(x); }, decimal::kLimit<1>};
  const double tie_step = decimals == 2 ? 8.0 : 4.0;
  const double scale = decimals == 2 ? 100.0 : 10.0;
  SplitMix rng{seed};

  if (std::strcmp(kind, "ties") == 0) {
    for (long long k = start; k < start + count; ++k) {
      if (!sw.check_with_neighbours(static_cast<double>(2 * k + 1) / tie_step)) return nullptr;
      if ((k & 0xfffff) == 0 && PyErr_CheckSignals() < 0) return nullptr;
    }
  } else if (std::strcmp(kind, "cents") == 0) {
    const uint64_t mask = (start >= 63) ? ~uint64_t{0} : ((uint64_t{1} << start) - 1);
    for (long long i = 0; i < count; ++i) {
      const double m = static_cast<double>(rng.next() & mask);
      if (!sw.check_with_neighbours(m / scale) || !sw.check_with_neighbours((m + 0.5) / scale)) return nullptr;
    }
  } else if (std::strcmp(kind, "random") == 0) {
    for (long long i = 0; i < count; ++i) {
      const double unit = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
      const double e = -12.0 + 57.0 * (static_cast<double>(rng.next() >> 11) / 9007199254740992.0);
      const double x = std::ldexp(1.0 + unit, static_cast<int>(e));
      if (!sw.check((rng.next() & 1) ? x : -x)) return nullptr;
    }
  } else if (std::strcmp(kind, "bits") == 0) {
    for (long long i = 0; i < count; ++i) {
      uint64_t b = rng.next();
      double x;
      std::memcpy(&x, &b, sizeof x);
      if (!sw.check(x)) return nullptr;
    }
  } else {
    PyErr_Format(PyExc_ValueError, "unknown sweep %s", kind);
    return nullptr;
  }
  if (sw.mismatched) return Py_BuildValue("(LLd)", sw.checked, sw.mismatched, sw.first_bad);
  return Py_BuildValue("(LLO)", sw.checked, sw.mismatched, Py_None);
}

PyObject* round2_sweep(PyObject*, PyObject* const* args, Py_ssize_t nargs) { return round_sweep(args, nargs, 2); }

PyObject* round1_sweep(PyObject*, PyObject* const* args, Py_ssize_t nargs) { return round_sweep(args, nargs, 1); }

// The n doubles at x as a new tuple or list of floats.
PyObject* floats(const double* x, std::size_t n, bool tuple) {
  Ref out = steal(tuple ? PyTuple_New(static_cast<Py_ssize_t>(n)) : PyList_New(static_cast<Py_ssize_t>(n)));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(x[i]);
    if (!f) return nullptr;
    if (tuple)
      PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), f);
    else
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), f);
  }
  return out.release();
}

// The dense ring's stepping a test names: "runs" (or "runs-plain", the plain
// build of their kernel), "nodes" or "chosen" (the calculation's own choice
// between the two); false for any other name.
bool stepping_named(const std::string& name, odds::Stepping& out) {
  if (name == "runs")
    out = odds::Stepping::kRuns;
  else if (name == "runs-plain")
    out = odds::Stepping::kRunsPlain;
  else if (name == "nodes")
    out = odds::Stepping::kNodes;
  else if (name == "chosen")
    out = odds::Stepping::kChosen;
  else
    return false;
  return true;
}

// solve_chain(keys, rows, rhs, w, start) -> the w values of x = b + T x at
// start, rows[s] being T's row s as (to, prob) pairs and rhs b, w per state.
PyObject* solve_chain(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pyref::guarded([&]() -> PyObject* {
    if (nargs != 5 || !PyList_Check(args[0]) || !PyList_Check(args[1]) || !PyList_Check(args[2])) {
      PyErr_SetString(PyExc_TypeError, "solve_chain(keys, rows, rhs, w, start) with lists");
      return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(args[0]);
    const Py_ssize_t w = PyLong_AsSsize_t(args[3]);
    const Py_ssize_t start = PyLong_AsSsize_t(args[4]);
    if (PyErr_Occurred()) return nullptr;
    if (PyList_GET_SIZE(args[1]) != n || PyList_GET_SIZE(args[2]) != n * w || w < 1 || start < 0 || start >= n) {
      PyErr_SetString(PyExc_ValueError, "inconsistent sizes");
      return nullptr;
    }
    std::vector<double> keys(n), rhs(n * w);
    std::vector<std::vector<odds::Transition>> rows(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      keys[i] = PyFloat_AsDouble(PyList_GET_ITEM(args[0], i));
      PyObject* row = PyList_GET_ITEM(args[1], i);
      if (!PyList_Check(row)) {
        PyErr_SetString(PyExc_TypeError, "a row must be a list");
        return nullptr;
      }
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(row); ++j) {
        std::size_t to;
        double prob;
        PyObject* to_obj;
        if (!PyArg_ParseTuple(PyList_GET_ITEM(row, j), "Od", &to_obj, &prob)) return nullptr;
        to = PyLong_AsSize_t(to_obj);
        if (PyErr_Occurred()) return nullptr;
        if (to >= static_cast<std::size_t>(n)) {
          PyErr_SetString(PyExc_ValueError, "transition out of range");
          return nullptr;
        }
        rows[i].push_back({to, prob});
      }
    }
    for (Py_ssize_t i = 0; i < n * w; ++i) rhs[i] = PyFloat_AsDouble(PyList_GET_ITEM(args[2], i));
    if (PyErr_Occurred()) return nullptr;
    std::vector<double> x;
    try {
      x = odds::solve_chain(keys, rows, rhs, static_cast<std::size_t>(w), static_cast<std::size_t>(start), {});
    } catch (const odds::Refused& e) {
      PyErr_SetString(PyExc_ValueError, e.message.c_str());
      return nullptr;
    }
    return floats(x.data(), static_cast<std::size_t>(w), false);
  });
}

// An entry whose body returns null without setting an error: where
// assertions are on, guarded() stops the process; elsewhere the interpreter
// reports the missing error itself.
PyObject* silent_failure(PyObject*, PyObject*) {
  return pyref::guarded([]() -> PyObject* { return nullptr; });
}

// carried_error(exc, how) raises exc again through one of the throwing
// helpers and an entry's guarded(), which must hand back the very error
// set; carried_error(None, how) shows what the helper passes through.
PyObject* carried_error(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "carried_error(exc or None, how)");
    return nullptr;
  }
  PyObject* exc = args[0];
  const char* how = PyUnicode_AsUTF8(args[1]);
  if (!how) return nullptr;
  return pyref::guarded([&]() -> PyObject* {
    const bool fail = exc != Py_None;
    if (fail) PyErr_SetRaisedException(Py_NewRef(exc));
    if (std::strcmp(how, "checked") == 0) return pyref::checked(fail ? nullptr : Py_NewRef(Py_Ellipsis)).release();
    if (std::strcmp(how, "truth") == 0) return PyBool_FromLong(pyref::truth(fail ? -1 : 2));
    if (std::strcmp(how, "check") == 0) {
      pyref::check(fail ? -1 : 0);
      Py_RETURN_NONE;
    }
    if (std::strcmp(how, "require") == 0) return PyBool_FromLong(pyref::require(!fail));
    if (std::strcmp(how, "attempt") == 0) {
      // A nested boundary: false with the error kept, then carried on.
      const bool ran = pyref::attempt([&] {
        if (fail) throw pyref::PyErrOccurred{};
      });
      if (!ran) return nullptr;
      return PyBool_FromLong(ran);
    }
    if (fail) PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "unknown helper %s", how);
    return nullptr;
  });
}

// native_sessions(Quadshift) -> (simulator, estimate): the sessions that
// Quadshift's native path has played to their end in this process, by the
// simulator's own entry and by the passes of estimates, read through its
// module definition.
PyObject* native_sessions(PyObject*, PyObject* module) {
  PyModuleDef* def = PyModule_GetDef(module);
  if (!def && PyErr_Occurred()) return nullptr;
  if (!def || !def->m_name || std::strcmp(def->m_name, "Quadshift") != 0) {
    PyErr_SetString(PyExc_TypeError, "native_sessions() takes the Quadshift module");
    return nullptr;
  }
  const quadshift::Tally& tally = *reinterpret_cast<const quadshift::Definition*>(def)->tally;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(tally.simulator_sessions),
                       static_cast<unsigned long long>(tally.estimate_sessions));
}

// state_by_tuples(Quadshift, on) -> None: makes Quadshift's native path move
// the generator state through getstate and setstate, as it does where the
// load could not confirm the generator's layout, so that way stays tested.
PyObject* state_by_tuples(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  PyModuleDef* def = nargs == 2 ? PyModule_GetDef(args[0]) : nullptr;
  if (!def && PyErr_Occurred()) return nullptr;
  if (!def || !def->m_name || std::strcmp(def->m_name, "Quadshift") != 0) {
    PyErr_SetString(PyExc_TypeError, "state_by_tuples() takes the Quadshift module and a flag");
    return nullptr;
  }
  const int on = PyObject_IsTrue(args[1]);
  if (on < 0) return nullptr;
  reinterpret_cast<const quadshift::Definition*>(def)->tally->state_by_tuples = on;
  Py_RETURN_NONE;
}

// A clock of the calling thread's CPU time, for poll_gaps.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
};

// poll_gaps(base_unit, initial_balance, goal, max_loss, live, tail[, stop]) ->
// {phase: (polls, longest seconds before one)} of exact_distribution's
// calculation, "end" holding the time from the last poll to the end. With
// `stop`, a phase's name, the calculation is stopped at that phase's second
// poll, as a signal handler that raised would, and "return" holds the
// seconds from there to the return. Seconds are the calling thread's CPU
// time: the work done between two polls, which a busy machine that takes the
// processor away meanwhile does not lengthen (wall time there measures the
// machine, not the calculation).
PyObject* poll_gaps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pyref::guarded([&]() -> PyObject* {
    if (nargs != 6 && nargs != 7) {
      PyErr_SetString(PyExc_TypeError, "poll_gaps(base_unit, initial_balance, goal, max_loss, live, tail[, stop])");
      return nullptr;
    }
    odds::Params p{};
    double* amounts[4] = {&p.base_unit, &p.initial_balance, &p.goal, &p.max_loss};
    for (int i = 0; i < 4; ++i) *amounts[i] = PyFloat_AsDouble(args[i]);
    const int live = PyObject_IsTrue(args[4]);
    const double tail = PyFloat_AsDouble(args[5]);
    if (PyErr_Occurred()) return nullptr;
    p.live = live != 0;
    p.max_states = std::size_t{1} << 40;
    using clock = ThreadCpuClock;
    constexpr std::size_t kPhases = sizeof odds::kPhaseNames / sizeof odds::kPhaseNames[0];
    std::size_t stop = kPhases;
    if (nargs == 7) {
      const char* name = PyUnicode_AsUTF8(args[6]);
      if (!name) return nullptr;
      for (std::size_t k = 0; k < kPhases; ++k)
        if (std::strcmp(name, odds::kPhaseNames[k]) == 0) stop = k;
      if (stop == kPhases) {
        PyErr_Format(PyExc_ValueError, "no phase %s", name);
        return nullptr;
      }
    }
    std::size_t polls[kPhases] = {};
    double longest[kPhases] = {};
    auto last = clock::now();
    struct Stopped {};
    p.poll = [&](odds::Phase phase) {
      const auto now = clock::now();
      const std::size_t k = static_cast<std::size_t>(phase);
      ++polls[k];
      longest[k] = std::max(longest[k], std::chrono::duration<double>(now - last).count());
      last = now;
      if (k == stop && polls[k] == 2) {
        last = clock::now();
        throw Stopped{};
      }
    };
    bool stopped = false;
    try {
      odds::validate(p);
      odds::exact_distribution(p, tail);
    } catch (const odds::Refused& e) {
      PyErr_SetString(PyExc_ValueError, e.message.c_str());
      return nullptr;
    } catch (const Stopped&) {
      stopped = true;
    }
    const double end = std::chrono::duration<double>(clock::now() - last).count();
    if (stop != kPhases && !stopped) {
      PyErr_Format(PyExc_ValueError, "the calculation polled in %s fewer than twice", odds::kPhaseNames[stop]);
      return nullptr;
    }
    Ref out = steal(PyDict_New());
    if (!out) return nullptr;
    for (std::size_t k = 0; k < kPhases; ++k) {
      Ref item = steal(Py_BuildValue("(nd)", static_cast<Py_ssize_t>(polls[k]), longest[k]));
      if (!item || PyDict_SetItemString(out.get(), odds::kPhaseNames[k], item.get()) < 0) return nullptr;
    }
    Ref tail_item = steal(Py_BuildValue("(nd)", Py_ssize_t{0}, end));
    if (!tail_item || PyDict_SetItemString(out.get(), stopped ? "return" : "end", tail_item.get()) < 0) return nullptr;
    return out.release();
  });
}

// survival(base_unit, initial_balance, goal, max_loss, live, table_limit, tail, ring) ->
// exact_distribution's spins_survival, stepped as `ring` says: "runs" (or
// "runs-plain", the plain build of their kernel), "nodes" or "chosen" (as
// the calculation would choose between the two) through the dense ring,
// "sparse" through the sparse one.
PyObject* survival(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pyref::guarded([&]() -> PyObject* {
    if (nargs != 8) {
      PyErr_SetString(PyExc_TypeError,
                      "survival(base_unit, initial_balance, goal, max_loss, live, table_limit, tail, ring)");
      return nullptr;
    }
    odds::Params p{};
    double* amounts[4] = {&p.base_unit, &p.initial_balance, &p.goal, &p.max_loss};
    for (int i = 0; i < 4; ++i) *amounts[i] = PyFloat_AsDouble(args[i]);
    const int live = PyObject_IsTrue(args[4]);
    p.table_limit = PyFloat_AsDouble(args[5]);
    const double tail = PyFloat_AsDouble(args[6]);
    const char* ring = PyUnicode_AsUTF8(args[7]);
    if (PyErr_Occurred()) return nullptr;
    p.live = live != 0;
    const std::string how = ring;
    p.ring = how == "sparse" ? odds::Params::Ring::kSparse : odds::Params::Ring::kDense;
    if (how != "sparse" && !stepping_named(how, p.stepping)) {
      PyErr_SetString(PyExc_ValueError, "ring must be \"runs\", \"runs-plain\", \"nodes\", \"chosen\" or \"sparse\"");
      return nullptr;
    }
    odds::Big<double> s;
    try {
      odds::validate(p);
      s = odds::exact_distribution(p, tail).spins_survival;
    } catch (const odds::Refused& e) {
      PyErr_SetString(PyExc_ValueError, e.message.c_str());
      return nullptr;
    }
    return floats(s.data(), s.size(), true);
  });
}

// step_chain(start, hops, groups, spins, how) -> the mass in flight after each
// of `spins` spins of a chain given by hand: hops[i] lists node i's
// (to, delay, prob), groups[i] its (delay, prob), each in the order the
// calculation keeps them; how is "runs", "runs-plain", "nodes" or "chosen".
PyObject* step_chain(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pyref::guarded([&]() -> PyObject* {
    if (nargs != 5) {
      PyErr_SetString(PyExc_TypeError, "step_chain(start, hops, groups, spins, how)");
      return nullptr;
    }
    odds::LengthChain c;
    c.start = PyLong_AsSize_t(args[0]);
    const Py_ssize_t spins = PyLong_AsSsize_t(args[3]);
    const char* how_text = PyUnicode_AsUTF8(args[4]);
    if (PyErr_Occurred()) return nullptr;
    odds::Stepping stepping;
    if (!stepping_named(how_text, stepping)) {
      PyErr_SetString(PyExc_ValueError, "how must be \"runs\", \"runs-plain\", \"nodes\" or \"chosen\"");
      return nullptr;
    }
    c.nodes = static_cast<std::size_t>(PyList_Size(args[1]));
    if (PyErr_Occurred()) return nullptr;
    if (c.start >= c.nodes || PyList_Size(args[2]) != static_cast<Py_ssize_t>(c.nodes)) {
      PyErr_SetString(PyExc_ValueError, "a start among the nodes, and groups for every node");
      return nullptr;
    }
    c.hop_first.push_back(0);
    c.group_first.push_back(0);
    std::size_t longest = 1;
    for (std::size_t i = 0; i < c.nodes; ++i) {
      for (int part = 0; part < 2; ++part) {
        PyObject* list = PyList_GetItem(args[1 + part], static_cast<Py_ssize_t>(i));
        if (!list) return nullptr;
        for (Py_ssize_t k = 0; k < PyList_Size(list); ++k) {
          odds::Hop h{static_cast<std::uint32_t>(c.nodes), 0, 0.0};
          unsigned int to = 0, delay = 0;
          if (part == 0 ? !PyArg_ParseTuple(PyList_GetItem(list, k), "IId", &to, &delay, &h.prob)
                        : !PyArg_ParseTuple(PyList_GetItem(list, k), "Id", &delay, &h.prob))
            return nullptr;
          if (part == 0) h.to = to;
          h.delay = delay;
          if (h.delay == 0 || (part == 0 && h.to >= c.nodes)) {
            PyErr_SetString(PyExc_ValueError, "delays of a spin or more, to nodes of the chain");
            return nullptr;
          }
          longest = std::max<std::size_t>(longest, h.delay);
          (part == 0 ? c.hops : c.groups).push_back(h);
        }
      }
      c.hop_first.push_back(c.hops.size());
      c.group_first.push_back(c.groups.size());
    }
    c.slots = longest + 1;
    struct Collect final : odds::AfterSpin {
      std::vector<double> alive;
      std::size_t slots, spins;
      bool operator()(const double* pending, std::size_t) override {
        double sum = 0.0;
        for (std::size_t k = 0; k < slots; ++k) sum += pending[k];
        alive.push_back(sum);
        return alive.size() < spins;
      }
    } after;
    after.slots = c.slots;
    after.spins = static_cast<std::size_t>(std::max<Py_ssize_t>(spins, 1));
    odds::step_dense(c, stepping, odds::Poll{}, after);
    return floats(after.alive.data(), after.alive.size(), false);
  });
}

PyMethodDef methods[] = {
    {"silent_failure", silent_failure, METH_NOARGS, nullptr},
    {"carried_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(carried_error)), METH_FASTCALL,
     nullptr},
    {"state_by_tuples", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(state_by_tuples)), METH_FASTCALL,
     nullptr},
    {"native_sessions", native_sessions, METH_O, nullptr},
    {"draws", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(draws)), METH_FASTCALL, nullptr},
    {"words", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(words)), METH_FASTCALL, nullptr},
    {"session", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session)), METH_FASTCALL, nullptr},
    {"sessions", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sessions)), METH_FASTCALL, nullptr},
    {"block", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(block)), METH_FASTCALL, nullptr},
    {"refills", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refills)), METH_FASTCALL, nullptr},
    {"kernels", kernels, METH_NOARGS, nullptr},
    {"round2", native_round<2>, METH_O, nullptr},
    {"round1", native_round<1>, METH_O, nullptr},
    {"survival", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(survival)), METH_FASTCALL, nullptr},
    {"step_chain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_chain)), METH_FASTCALL, nullptr},
    {"poll_gaps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(poll_gaps)), METH_FASTCALL, nullptr},
    {"solve_chain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(solve_chain)), METH_FASTCALL,
     nullptr},
    {"round1_sweep", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(round1_sweep)), METH_FASTCALL,
     nullptr},
    {"round2_sweep", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(round2_sweep)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {{0, nullptr}};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_quadshift_selftest", nullptr, 0, methods, slots,
                   nullptr,               nullptr,              nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__quadshift_selftest(void) { return PyModuleDef_Init(&def); }
