// The probes of the interpreter's private layouts (common/cpython_private.hpp),
// all run once by the load: a layout is used only where its probe agreed
// with what the interpreter's public operations report.
#include <array>

#include "common/cpython_private.hpp"
#include "common/pyref.hpp"

using pyref::Ref;
using pyref::steal;

namespace cpython {
namespace {

Layouts confirmed;

// A dict of str keys reads as kind 1 (str only), one with another key as 0.
bool probe_keys_kind(bool& ok) {
  ok = false;
  Ref text = steal(PyDict_New());
  Ref mixed = steal(PyDict_New());
  Ref key = steal(PyUnicode_FromString("random"));
  if (!text || !mixed || !key || PyDict_SetItem(text.get(), key.get(), Py_None) < 0 ||
      PyDict_SetItem(mixed.get(), key.get(), Py_None) < 0 || PyDict_SetItem(mixed.get(), Py_None, Py_None) < 0)
    return false;
  ok = keys_kind(text.get()) == 1 && keys_kind(mixed.get()) == 0;
  return true;
}

// The state words and index of gen, read through the layout, equal its getstate().
int layout_matches(PyObject* gen) {
  Ref st = steal(PyObject_CallMethod(gen, "getstate", nullptr));
  if (!st) return -1;
  if (!PyTuple_CheckExact(st.get()) || PyTuple_GET_SIZE(st.get()) != 625) return 0;
  const auto* r = reinterpret_cast<const RandomObject*>(gen);
  for (int i = 0; i < 624; ++i) {
    const unsigned long w = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(st.get(), i));
    if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    if (w != r->state[i]) return 0;
  }
  const long index = PyLong_AsLong(PyTuple_GET_ITEM(st.get(), 624));
  if (index == -1 && PyErr_Occurred()) return -1;
  return index == r->index;
}

// Several generators, seeded and drawn from to various indices, read alike
// through the layout and getstate; a state written through the layout is
// what getstate then reports and what the next draw continues.
bool probe_random(PyObject* type, bool& ok) {
  ok = false;
  if (!type || !PyType_Check(type)) return true;
  if (reinterpret_cast<PyTypeObject*>(type)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(RandomObject))) return true;
  constexpr std::array<long, 3> kSeeds = {1, 12345, 2024};
  constexpr std::array<int, 3> kDraws = {0, 5, 700};
  std::array<Ref, 3> gens;
  for (size_t k = 0; k < kSeeds.size(); ++k) {
    Ref seed = steal(PyLong_FromLong(kSeeds[k]));
    if (!seed) return false;
    gens[k] = steal(PyObject_CallOneArg(type, seed.get()));
    if (!gens[k]) return false;
    if (Py_TYPE(gens[k].get()) != reinterpret_cast<PyTypeObject*>(type)) return true;
    for (int d = 0; d < kDraws[k]; ++d) {
      Ref w = steal(PyObject_CallMethod(gens[k].get(), "getrandbits", "i", 32));
      if (!w) return false;
    }
    const int same = layout_matches(gens[k].get());
    if (same < 0) return false;
    if (!same) return true;
  }
  // Write the third's state into the first, then both draw the same word.
  auto* to = reinterpret_cast<RandomObject*>(gens[0].get());
  const auto* from = reinterpret_cast<const RandomObject*>(gens[2].get());
  to->index = from->index;
  std::memcpy(to->state, from->state, sizeof to->state);
  Ref a = steal(PyObject_CallMethod(gens[0].get(), "getrandbits", "i", 32));
  Ref b = steal(PyObject_CallMethod(gens[2].get(), "getrandbits", "i", 32));
  if (!a || !b) return false;
  const int same_word = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
  if (same_word < 0) return false;
  const int same = layout_matches(gens[0].get());
  if (same < 0) return false;
  ok = same_word && same && to->index == from->index;
  return true;
}

}  // namespace

Layouts& layouts() { return confirmed; }

bool probe_layouts(PyObject* random_type) {
  Layouts found;
  bool random_layout = false;
  if (!probe_keys_kind(found.keys_kind) || !probe_random(random_type, random_layout)) return false;
  if (random_layout) found.random_type = random_type;
  confirmed = found;
  return true;
}

}  // namespace cpython
