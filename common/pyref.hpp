// Owned references to interpreter objects.
//
// A Ref owns exactly one reference or nothing. It is made only by steal()
// (taking over a new reference), borrow() (adding one) or checked() (taking
// over a result that must not be null); borrowed values are passed around as
// plain PyObject* valid for the duration of a call.
//
// Inside the object layers a failed interpreter call throws PyErrOccurred
// with the Python error already set (checked(), truth(), check(), require());
// guarded() at each entry point turns it into a null return, leaving the
// error as it is.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

namespace pyref {

// Thrown inside C++ code when a Python error is already set; every entry
// point catches it and returns null, so it never reaches the interpreter.
struct PyErrOccurred {};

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
  friend Ref checked(PyObject* o);

 private:
  explicit Ref(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Takes over a new reference (may be null, which then signals an error set).
[[nodiscard]] inline Ref steal(PyObject* o) noexcept { return Ref(o); }
// Adds a reference to a borrowed object.
[[nodiscard]] inline Ref borrow(PyObject* o) noexcept { return Ref(Py_XNewRef(o)); }
// Takes over the new reference of a call that returns null only on error:
// null throws PyErrOccurred, the call having set the error.
[[nodiscard]] inline Ref checked(PyObject* o) {
  if (!o) throw PyErrOccurred{};
  return Ref(o);
}

// A truth value of the C API (1, 0, or -1 with the error set).
[[nodiscard]] inline bool truth(int status) {
  if (status < 0) throw PyErrOccurred{};
  return status != 0;
}
// A status of the C API that is negative only on error (0 on success).
inline void check(int status) {
  if (status < 0) throw PyErrOccurred{};
}
// len(o) through the C API (negative only on error).
[[nodiscard]] inline Py_ssize_t length(PyObject* o) {
  const Py_ssize_t n = PyObject_Size(o);
  if (n < 0) throw PyErrOccurred{};
  return n;
}
// The next item of an iterator, or an empty Ref once it is exhausted.
[[nodiscard]] inline Ref next(PyObject* iterator) {
  Ref item = steal(PyIter_Next(iterator));
  if (!item && PyErr_Occurred()) throw PyErrOccurred{};
  return item;
}
// A step of code that reports failure by a false value (false, an empty Ref
// or answer, a null pointer) with the error set; an int would read a 0
// answer as an error, so truth() and check() take those. An rvalue comes
// back by value, so `Answer a = require(host::op(...));` holds no dangling
// reference.
template <class T>
  requires(!std::is_integral_v<std::remove_cvref_t<T>> || std::is_same_v<std::remove_cvref_t<T>, bool>)
T require(T&& done) {
  if (!done) throw PyErrOccurred{};
  return std::forward<T>(done);
}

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
#ifndef NDEBUG
    if (!PyErr_Occurred()) Py_FatalError("PyErrOccurred thrown with no error set");
#endif
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error in an extension module");
    return nullptr;
  }
}

// Runs body() for a caller that still speaks return codes: true when it ran
// to its end, false when an interpreter error stopped it (the error stays
// set). Other exceptions go on to the entry point's guarded().
template <class F>
bool attempt(F&& body) {
  try {
    body();
    return true;
  } catch (const PyErrOccurred&) {
#ifndef NDEBUG
    if (!PyErr_Occurred()) Py_FatalError("PyErrOccurred thrown with no error set");
#endif
    return false;
  }
}

}  // namespace pyref
