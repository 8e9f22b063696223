// Owned references to interpreter objects.
//
// A Ref owns exactly one reference or nothing. It is made only by steal()
// (taking over a new reference) or borrow() (adding one); borrowed values are
// passed around as plain PyObject* valid for the duration of a call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

namespace pyref {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  // Gives the reference up to the caller.
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* o = obj_;
    obj_ = nullptr;
    return o;
  }
  // Stores the new value first: dropping the old one can run arbitrary code
  // that must not see a dangling pointer here.
  void reset(PyObject* stolen = nullptr) noexcept {
    PyObject* old = obj_;
    obj_ = stolen;
    Py_XDECREF(old);
  }
  // A new reference to the held object, for handing out.
  [[nodiscard]] PyObject* new_ref() const noexcept { return Py_XNewRef(obj_); }

  friend Ref steal(PyObject* o) noexcept;
  friend Ref borrow(PyObject* o) noexcept;

 private:
  explicit Ref(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Takes over a new reference (may be null, which then signals an error set).
[[nodiscard]] inline Ref steal(PyObject* o) noexcept { return Ref(o); }
// Adds a reference to a borrowed object.
[[nodiscard]] inline Ref borrow(PyObject* o) noexcept { return Ref(Py_XNewRef(o)); }

// Thrown inside C++ code when a Python error is already set; every entry
// point catches it and returns null, so it never reaches the interpreter.
struct PyErrOccurred {};

// Runs body() (returning a new reference or null) so that no C++ exception
// leaves: memory exhaustion becomes MemoryError, anything else SystemError.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    PyObject* res = body();
#ifndef NDEBUG
    if ((res == nullptr) != (PyErr_Occurred() != nullptr)) {
      Py_FatalError("result and error indicator disagree");
    }
#endif
    return res;
  } catch (const PyErrOccurred&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error in an extension module");
    return nullptr;
  }
}

}  // namespace pyref
