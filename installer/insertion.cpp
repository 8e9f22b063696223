// Anchored line insertion. The file is read with open(path, "r") and
// readlines(), the new content is built as a list of pieces, and it is
// written with writelines() on open(..., "w"), so the interpreter's default
// encoding and newline translation apply both ways. The rewrite goes through
// a temporary file beside the page that replaces it in one step, so a failed
// write never leaves a half-written page behind.
//
// Every rewrite holds an exclusive flock() on the page from before it reads
// the page until its temporary file is gone (renamed or removed), so two
// processes never interleave their edits, and a temporary file found while
// holding that lock belongs to a rewrite that was killed: the start-up
// removes those. No lock file: the lock is on the page itself. It is let go
// before any line is printed, since print may be the caller's and edit the
// page again.
#include "installer/insertion.hpp"

#include "common/cpython_private.hpp"
#include "installer/modsetup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string_view>

using pyref::borrow;
using pyref::check;
using pyref::checked;
using pyref::length;
using pyref::next;
using pyref::PyErrOccurred;
using pyref::Ref;
using pyref::steal;
using pyref::truth;

namespace insertion {
namespace {

using installer::lookup;
using installer::strings;

// `import name`, absolute, as the module's own code imports: not through the
// caller's builtins, which may lack __import__ or hold another one.
PyObject* import_module(PyObject* name) { return PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0); }

PyObject* call_method(PyObject* name, PyObject* self) {
  return PyObject_VectorcallMethod(name, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}
PyObject* call_method(PyObject* name, PyObject* self, PyObject* arg) {
  PyObject* args[] = {self, arg};
  return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}
PyObject* call_method(PyObject* name, PyObject* self, PyObject* a, PyObject* b) {
  PyObject* args[] = {self, a, b};
  return PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// A call made for its effect: drops its result, or throws when it failed.
void done(PyObject* result) { Ref dropped = checked(result); }

// A special method as the with statement finds it: on the type, bound to obj.
// Null without an error when the type lacks it.
PyObject* lookup_special(PyObject* obj, PyObject* name) {
  PyObject* descr = cpython::type_lookup(Py_TYPE(obj), name);
  if (!descr) return nullptr;
  Ref held = borrow(descr);  // the getter below may run code that drops it from the type
  descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
  if (!get) return held.release();
  return get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
}

// __exit__(type, exc, tb) for the error leaving a with block's body, run as
// inside an except clause (an error it raises is chained to that one):
// returns when __exit__ suppressed it, else throws with it (or __exit__'s own) set.
void exit_with_error(PyObject* exit) {
  Ref exc = steal(PyErr_GetRaisedException());
  Ref tb = steal(PyException_GetTraceback(exc.get()));
  Ref prev = steal(PyErr_GetHandledException());
  PyErr_SetHandledException(exc.get());
  PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(), tb ? tb.get() : Py_None};
  Ref res = steal(PyObject_Vectorcall(exit, args, 3, nullptr));
  const int suppress = res ? PyObject_IsTrue(res.get()) : -1;
  PyErr_SetHandledException(prev.get());
  if (suppress < 0) throw PyErrOccurred{};
  if (suppress) return;
  PyErr_SetRaisedException(exc.release());
  throw PyErrOccurred{};
}

// `with mgr as target: body(target)` with the with statement's protocol:
// __exit__ learns of any exception leaving the body and may suppress it.
// When __exit__ suppresses, the block counts as completed although body did
// not finish; callers see what body left unset.
template <class Body>
void with_block(PyObject* mgr, Body&& body) {
  const installer::Strings& s = strings();
  Ref enter = steal(lookup_special(mgr, s.enter));
  if (!enter) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                   Py_TYPE(mgr)->tp_name);
    throw PyErrOccurred{};
  }
  Ref exit = steal(lookup_special(mgr, s.exit));
  if (!exit) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError,
                   "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                   Py_TYPE(mgr)->tp_name);
    throw PyErrOccurred{};
  }
  Ref target = checked(PyObject_CallNoArgs(enter.get()));
  try {
    body(target.get());
  } catch (const PyErrOccurred&) {
    exit_with_error(exit.get());
    return;
  }
  PyObject* none3[] = {Py_None, Py_None, Py_None};
  done(PyObject_Vectorcall(exit.get(), none3, 3, nullptr));
}

void print_line(PyObject* module, PyObject* head, PyObject* value, PyObject* tail) {
  const installer::Strings& s = strings();
  Ref print = checked(lookup(module, s.print));
  Ref text = checked(PyObject_Format(value, s.empty));
  Ref line = checked(PyUnicode_Concat(head, text.get()));
  if (tail) line = checked(PyUnicode_Concat(line.get(), tail));
  done(PyObject_CallOneArg(print.get(), line.get()));
}

void append(PyObject* list, PyObject* item) { check(PyList_Append(list, item)); }

// Step 4 of add_code_after_line: the anchor line loses its "\n" so that the
// inserted text, which starts with a line break, sits directly below it.
Ref build_after_line(PyObject* lines, PyObject* code_to_add, PyObject* target_line, bool& found) {
  const installer::Strings& s = strings();
  Ref new_lines = checked(PyList_New(0));
  Ref it = checked(PyObject_GetIter(lines));
  while (Ref line = next(it.get())) {
    append(new_lines.get(), line.get());
    if (!truth(PySequence_Contains(line.get(), target_line)) || found) continue;
    Ref ends = checked(call_method(s.endswith, line.get(), s.newline));
    if (truth(PyObject_IsTrue(ends.get()))) {
      Ref stripped = checked(call_method(s.rstrip, line.get(), s.newline));
      const Py_ssize_t last = PyList_GET_SIZE(new_lines.get()) - 1;
      check(PyList_SetItem(new_lines.get(), last, stripped.release()));
    }
    append(new_lines.get(), code_to_add);
    found = true;
  }
  return new_lines;
}

// lines[index] through the item protocol, as the walk's indexing does.
Ref item_at(PyObject* lines, Py_ssize_t index) {
  Ref key = checked(PyLong_FromSsize_t(index));
  return checked(PyObject_GetItem(lines, key.get()));
}

// Step 4 of the other two: the anchor line stays as read and `extra` lines
// that follow it come before the inserted text, when the file has them; the
// lines placed that way are skipped by the walk.
Ref build_walk(PyObject* lines, PyObject* code_to_add, PyObject* target_line, Py_ssize_t extra, bool& found) {
  Ref new_lines = checked(PyList_New(0));
  // len(lines) is asked anew at each use, as the walk's range test does.
  for (Py_ssize_t i = 0; i < length(lines); ++i) {
    Ref line = item_at(lines, i);
    append(new_lines.get(), line.get());
    if (!truth(PySequence_Contains(line.get(), target_line)) || found) continue;
    if (i + extra < length(lines)) {
      for (Py_ssize_t k = 1; k <= extra; ++k) {
        Ref next_line = item_at(lines, i + k);
        append(new_lines.get(), next_line.get());
      }
      i += extra;
    }
    append(new_lines.get(), code_to_add);
    found = true;
  }
  return new_lines;
}

// `with open(path, "w") as f: f.writelines(new_lines)`.
void write_through(PyObject* open, PyObject* path, PyObject* new_lines) {
  const installer::Strings& s = strings();
  PyObject* args[] = {path, s.mode_w};
  Ref file = checked(PyObject_Vectorcall(open, args, 2, nullptr));
  with_block(file.get(), [&](PyObject* f) { done(call_method(s.writelines, f, new_lines)); });
}

// Removes the temporary file after a failure, keeping that failure as the
// error: a file that cannot be removed (already gone) changes nothing.
void discard_temp(PyObject* os, PyObject* tmp) {
  PyObject* exc = PyErr_GetRaisedException();
  Ref res = steal(call_method(strings().unlink, os, tmp));
  if (!res) {
    if (PyErr_ExceptionMatches(PyExc_OSError)) {
      PyErr_Clear();
    } else {
      // A stronger error (an interrupt) wins, with the first as its context.
      Ref other = steal(PyErr_GetRaisedException());
      PyException_SetContext(other.get(), exc);
      PyErr_SetRaisedException(other.release());
      return;
    }
  }
  PyErr_SetRaisedException(exc);
}

// The page a path names, resolved once for its lock and its rewrite: a
// symbolic link keeps pointing at the page, as the file it names is the one
// locked and replaced. `named` is the path as open() takes it, for messages.
struct Page {
  Ref os;
  Ref named;
  Ref target;
  Ref dir;
  Ref base;
};

void resolve(PyObject* file_path, Page& page) {
  const installer::Strings& s = strings();
  page.os = checked(import_module(s.os));
  Ref os_path = checked(PyObject_GetAttr(page.os.get(), s.path));
  page.named = checked(PyOS_FSPath(file_path));
  Ref decoded = checked(call_method(s.fsdecode, page.os.get(), page.named.get()));
  page.target = checked(call_method(s.realpath, os_path.get(), decoded.get()));
  page.dir = checked(call_method(s.dirname, os_path.get(), page.target.get()));
  page.base = checked(call_method(s.basename, os_path.get(), page.target.get()));
}

// A str path as the file system takes it.
Ref encode_path(PyObject* path) {
  Ref bytes = checked(PyUnicode_EncodeFSDefault(path));
  const std::string_view view(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  if (view.find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw PyErrOccurred{};
  }
  return bytes;
}

// An exclusive flock() on the page's file, held until this is destroyed. A
// page that cannot be opened for reading or is no regular file gets none
// (the steps that follow report what is wrong with it or write it as named),
// and so does one on a file system without such locks. A call on a thread
// that already holds the page's lock (the caller's open, run under it, edits
// the page again) goes on under that lock: a second flock() would wait for
// the first, which waits for it.
class PageLock {
 public:
  PageLock() = default;
  PageLock(const PageLock&) = delete;
  PageLock& operator=(const PageLock&) = delete;
  ~PageLock() {
    if (fd_ < 0) return;
    auto& held = installer::held_pages();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (it->dev == dev_ && it->ino == ino_ && it->thread == thread_) {
        held.erase(std::next(it).base());
        break;
      }
    }
    ::close(fd_);
  }
  // True when this call holds the lock itself, not an outer call on its thread.
  bool held() const { return fd_ >= 0; }

  // Throws for a path the system cannot take, or a signal whose handler
  // raised while this waited.
  void acquire(PyObject* target) {
    Ref bytes = encode_path(target);
    const char* path = PyBytes_AS_STRING(bytes.get());
    const unsigned long thread = PyThread_get_thread_ident();
    for (;;) {
      int fd = -1, rc = -1, err = 0;
      bool regular = false;
      struct stat locked {};
      Py_BEGIN_ALLOW_THREADS
      fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      err = fd < 0 ? errno : 0;
      regular = fd >= 0 && ::fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode);
      Py_END_ALLOW_THREADS
      if (regular && held_by(locked, thread)) {
        ::close(fd);
        return;
      }
      if (regular) {
        Py_BEGIN_ALLOW_THREADS
        rc = ::flock(fd, LOCK_EX);
        err = rc != 0 ? errno : 0;
        Py_END_ALLOW_THREADS
      }
      if (rc != 0) {
        if (fd >= 0) ::close(fd);
        if (err != EINTR) return;
        check(PyErr_CheckSignals());
        continue;
      }
      // A rewrite may have replaced the page while this waited: the lock is
      // then on a file no longer named, and the page there now is locked.
      struct stat now {};
      if (::stat(path, &now) == 0 && now.st_dev == locked.st_dev && now.st_ino == locked.st_ino) {
        installer::held_pages().push_back({locked.st_dev, locked.st_ino, thread});
        fd_ = fd;
        dev_ = locked.st_dev;
        ino_ = locked.st_ino;
        thread_ = thread;
        return;
      }
      ::close(fd);
    }
  }

 private:
  static bool held_by(const struct stat& file, unsigned long thread) {
    for (const installer::HeldPage& h : installer::held_pages())
      if (h.dev == file.st_dev && h.ino == file.st_ino && h.thread == thread) return true;
    return false;
  }

  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  unsigned long thread_ = 0;
};

// The names tempfile.mkstemp gives a rewrite's temporary file:
// "." + page name + "." + eight of its random characters + ".tmp".
bool is_temporary_of(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".tmp";
  constexpr size_t random_chars = 8;
  if (name.size() != prefix.size() + random_chars + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // What is left is the random part. This runs without the interpreter's
  // lock, where no exception could become a Python error: nothing here may
  // throw (as substr can).
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Removes the temporary files of rewrites of the page that were killed
// part-way. Called with the page's lock held: a live rewrite holds it for as
// long as its temporary file exists, so none of the files found is in use.
// What cannot be removed stays; it never stands in the way of the edit.
void remove_left_behind(const Page& page) {
  Ref dir = encode_path(page.dir.get());
  Ref prefix_text = checked(PyUnicode_FromFormat(".%U.", page.base.get()));
  Ref prefix = encode_path(prefix_text.get());
  const std::string_view want(PyBytes_AS_STRING(prefix.get()), static_cast<size_t>(PyBytes_GET_SIZE(prefix.get())));
  Py_BEGIN_ALLOW_THREADS
  if (DIR* d = ::opendir(PyBytes_AS_STRING(dir.get()))) {
    while (const dirent* entry = ::readdir(d)) {
      if (!is_temporary_of(entry->d_name, want)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::closedir(d);
  }
  Py_END_ALLOW_THREADS
}

// A failure of the rewrite names the page as the caller gave it, never the
// temporary file, which is gone by the time the message is read.
void name_the_page(const Page& page) {
  Ref exc = steal(PyErr_GetRaisedException());
  if (PyErr_GivenExceptionMatches(exc.get(), PyExc_OSError)) {
    Ref filename = steal(PyObject_GetAttrString(exc.get(), "filename"));
    if (filename && filename.get() != Py_None) {
      if (PyObject_SetAttrString(exc.get(), "filename", page.named.get()) < 0 ||
          PyObject_DelAttrString(exc.get(), "filename2") < 0)  // none, not None, as str() shows it
        filename.reset();
    }
    // Failing to rename leaves the error as raised.
    if (!filename) PyErr_Clear();
  }
  PyErr_SetRaisedException(exc.release());
}

// Writes new_lines to a temporary file in the page's directory and moves it
// over the page. The file is made writable by its owner (mkstemp's 0600),
// written and closed before it gets the page's permission bits, so a page
// without its owner's write bit is replaced too. Other hard links to the page
// keep the old content.
void write_replacing(PyObject* open, PyObject* file_path, const Page& page, PyObject* new_lines) {
  const installer::Strings& s = strings();
  PyObject* os = page.os.get();
  Ref st = checked(call_method(s.stat, os, page.target.get()));
  Ref st_mode = checked(PyObject_GetAttr(st.get(), s.st_mode));
  const long mode = PyLong_AsLong(st_mode.get());
  if (mode == -1 && PyErr_Occurred()) throw PyErrOccurred{};
  // A device or pipe must not be swapped for a regular file: written as named.
  constexpr long kTypeMask = 0170000, kRegular = 0100000;  // S_IFMT, S_IFREG as os.stat reports them
  if ((mode & kTypeMask) != kRegular) return write_through(open, file_path, new_lines);
  Ref bits = checked(PyLong_FromLong(mode & 07777));

  Ref prefix = checked(PyUnicode_FromFormat(".%S.", page.base.get()));
  Ref tempfile = checked(import_module(s.tempfile));
  Ref kwnames = checked(PyTuple_Pack(3, s.kw_prefix, s.kw_suffix, s.kw_dir));
  PyObject* mk_args[] = {tempfile.get(), prefix.get(), s.tmp_suffix, page.dir.get()};
  Ref made = steal(PyObject_VectorcallMethod(s.mkstemp, mk_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  if (!made) {
    name_the_page(page);
    throw PyErrOccurred{};
  }
  if (!PyTuple_Check(made.get()) || PyTuple_GET_SIZE(made.get()) != 2) {
    PyErr_SetString(PyExc_SystemError, "tempfile.mkstemp() gave no (fd, name) pair");
    throw PyErrOccurred{};
  }
  Ref fd = borrow(PyTuple_GET_ITEM(made.get(), 0));
  Ref tmp = borrow(PyTuple_GET_ITEM(made.get(), 1));

  try {
    done(call_method(s.close, os, fd.get()));
    write_through(open, tmp.get(), new_lines);
    done(call_method(s.chmod, os, tmp.get(), bits.get()));
    done(call_method(s.replace, os, tmp.get(), page.target.get()));
  } catch (const PyErrOccurred&) {
    name_the_page(page);
    discard_temp(os, tmp.get());
    throw;
  }
}

// Paths that name a file in a directory; anything else open() accepts (a
// file descriptor) cannot be replaced and is written in place.
bool is_fs_path(PyObject* file_path) {
  return PyUnicode_Check(file_path) || PyBytes_Check(file_path) ||
         cpython::type_lookup(Py_TYPE(file_path), strings().fspath) != nullptr;
}

// Resolves and locks the page before it is read. A path that cannot be
// resolved gets no lock: the steps that follow meet the same fault and
// report it where the rules put it.
void lock_page(PyObject* file_path, Page& page, PageLock& lock) {
  if (!is_fs_path(file_path)) return;
  try {
    resolve(file_path, page);
  } catch (const PyErrOccurred&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    page = Page{};
    return;
  }
  lock.acquire(page.target.get());
}

// `with open(file_path, "r") as f: lines = f.readlines()`: lines as read.
Ref read_lines(PyObject* module, PyObject* file_path) {
  const installer::Strings& s = strings();
  Ref open = checked(lookup(module, s.open));
  PyObject* args[] = {file_path, s.mode_r};
  Ref file = checked(PyObject_Vectorcall(open.get(), args, 2, nullptr));
  Ref lines;
  with_block(file.get(), [&](PyObject* f) { lines = checked(call_method(s.readlines, f)); });
  // __exit__ swallowed the error of readlines: `lines` was never assigned.
  if (!lines) {
    PyErr_SetString(PyExc_UnboundLocalError,
                    "cannot access local variable 'lines' where it is not associated with a value");
    throw PyErrOccurred{};
  }
  return lines;
}

// How steps 2 to 6 went under the page's lock: the not-found line is left
// to print once the lock is let go, as print may be the caller's and edit
// the page again. `listed`: the start-up found the page registered already.
enum class Edit { done, not_found, listed, failed };

// Steps 2 to 6 but the not-found line: whether the target line was found.
// `page` is the page as the caller resolved and locked it (as far as it
// could); without it, that is done here and undone on return.
bool edit(Walk walk, PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line,
          const Page* page) {
  const installer::Strings& s = strings();
  Page own;
  PageLock lock;
  if (!page) {
    lock_page(file_path, own, lock);
    if (own.target) page = &own;
  }
  Ref lines = read_lines(module, file_path);
  bool found = false;
  Ref new_lines;
  switch (walk) {
    case Walk::after_line:
      new_lines = build_after_line(lines.get(), code_to_add, target_line, found);
      break;
    case Walk::after_two_lines:
      new_lines = build_walk(lines.get(), code_to_add, target_line, 1, found);
      break;
    default:
      new_lines = build_walk(lines.get(), code_to_add, target_line, 3, found);
      break;
  }
  if (!found) return false;

  Ref open = checked(lookup(module, s.open));
  if (!is_fs_path(file_path)) {
    write_through(open.get(), file_path, new_lines.get());
    return true;
  }
  if (!page) {
    resolve(file_path, own);
    page = &own;
  }
  write_replacing(open.get(), file_path, *page, new_lines.get());
  return true;
}

// Step 5's line, printed inside the guarded block; false with the error set.
bool settle(PyObject* module, Edit outcome, PyObject* target_line) {
  const installer::Strings& s = strings();
  if (outcome == Edit::not_found)
    return pyref::attempt([&] { print_line(module, s.not_found_head, target_line, s.not_found_tail); });
  return outcome == Edit::done;
}

// The except clause: one line naming the error, printed while it counts as
// the exception being handled, so an error from print is chained to it.
bool report(PyObject* module) {
  Ref exc = steal(PyErr_GetRaisedException());
  Ref prev = steal(PyErr_GetHandledException());
  PyErr_SetHandledException(exc.get());
  const bool ok = pyref::attempt([&] { print_line(module, strings().error_prefix, exc.get(), nullptr); });
  PyErr_SetHandledException(prev.get());
  return ok;
}

// What the three functions return: None, also after reporting an Exception;
// null for anything else.
PyObject* finish(PyObject* module, bool ok) {
  if (ok) Py_RETURN_NONE;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  if (!report(module)) return nullptr;
  Py_RETURN_NONE;
}

// Whether a line of the page holds marker: false too when the page cannot be
// read (the edit then reports why); an error that is no Exception goes on.
bool holds_line_with(PyObject* module, PyObject* page, PyObject* marker) {
  try {
    Ref lines = read_lines(module, page);
    Ref it = checked(PyObject_GetIter(lines.get()));
    while (Ref line = next(it.get()))
      if (truth(PySequence_Contains(line.get(), marker))) return true;
    return false;
  } catch (const PyErrOccurred&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    return false;
  }
}

}  // namespace

PyObject* add_code_impl(Walk walk, PyObject* module, PyObject* file_path, PyObject* code_to_add,
                        PyObject* target_line) {
  Edit outcome = Edit::failed;
  pyref::attempt([&] {
    outcome = edit(walk, module, file_path, code_to_add, target_line, nullptr) ? Edit::done : Edit::not_found;
  });
  return finish(module, settle(module, outcome, target_line));
}

PyObject* register_once(PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line,
                        PyObject* marker) {
  Edit outcome = Edit::failed;
  {
    Page page;
    PageLock lock;
    pyref::attempt([&] {
      lock_page(file_path, page, lock);
      if (lock.held()) remove_left_behind(page);
      if (holds_line_with(module, file_path, marker)) {
        outcome = Edit::listed;
        return;
      }
      const bool found =
          edit(Walk::after_line, module, file_path, code_to_add, target_line, page.target ? &page : nullptr);
      outcome = found ? Edit::done : Edit::not_found;
    });
  }
  if (outcome == Edit::listed) Py_RETURN_NONE;
  // The lock is let go: what is printed now may edit the page again.
  return finish(module, settle(module, outcome, target_line));
}

}  // namespace insertion
