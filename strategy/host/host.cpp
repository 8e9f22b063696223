/*
 * Turns each host operation into a Python call and decides what becomes of its result. The
 * wrappers at the end pass an operation and its arguments through tablehand or call to
 * call_fetched, which makes the vectorcall. The result then takes one of four ways: effect keeps
 * only success or failure, truth reduces it to 1, 0 or -1, an Answer keeps it together with the
 * arguments, and a plain Ref is handed on as it is. When the use of an Answer fails, fail goes
 * through note_pending, which words the note from the kOps entry of that operation. An error
 * raised by the operation itself skips that path.
 */
#include "strategy/host/host.hpp"

#include "common/cpython_private.hpp"

#include "strategy/constants.hpp"
#include "strategy/modsetup.hpp"

#include <cassert>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string_view>

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace host {
namespace {

using consts::constants;

// Sizes the argument array of call_fetched. Inside the members of Answer the same name means that
// class's own limit of 6, which is enough for the longest noted call, optimize_bet_placement.
constexpr size_t kMaxArgs = 12;  // send_email: eleven items and from_addr

// What an answer is, as the caller relies on it; `function` is the entry
// that uses it.
struct OpInfo {
  // The module and name here serve only the wording of notes and traceback entries. The call
  // itself takes its names from constants(), so the two have to be kept in step by hand.
  const char* module;
  const char* name;
  // Printed after the answer and a semicolon, so it has to read as a clause about "it".
  const char* relies;
  const char* function;
};

constexpr const char* kStrategy = "Quadshift.Quadshift_Strategy";

// Indexed by the value of Op, so the entries must stand in the order of the enumerators. An entry
// out of place would describe the wrong operation in a note.
constexpr OpInfo kOps[] = {
    {"Tablehand", "max_bets", "item 3 must be the largest stake on one corner", kStrategy},
    {"Tablehand", "is_light", "it must be a truth value: play does not start while it is true", kStrategy},
    {"Tablehand", "can_I_bet", "it must be a truth value: bets may be placed now", kStrategy},
    {"Tablehand", "bet_time_closed", "it must be a truth value: betting has closed for the current spin", kStrategy},
    {"Tablehand", "result_check", "it must be the winning number, an int from 0 to 36", kStrategy},
    {"Tablehand", "find_best_combination",
     "it must be a mapping whose items() are pairs (chip value, count) making up the amount, each count an int",
     kStrategy},
    {"Tablehand", "optimize_bet_placement",
     "it must be \"Old way\" or a pair of two sequences of equal length: the chips and the doublings after each, "
     "ints",
     kStrategy},
    {"Tablehand", "get_base_units", "it must be a non-empty list or tuple of candidate base units, numbers",
     "Quadshift.Quadshift_Optimal_Base_Unit"},
    {"Live_Graph", "LiveGraph", "it must be the live statistics window, with update_graph, keep_alive and run",
     kStrategy},
};
// This catches a missing or surplus entry; two entries swapped would still compile.
static_assert(std::size(kOps) == static_cast<size_t>(Op::LiveGraph) + 1, "one entry per operation, in order");

const OpInfo& info(Op op) { return kOps[static_cast<size_t>(op)]; }

// A note shows each value by its repr (object.__repr__ when that raises),
// cut to this many characters: an answer can be a long list.
constexpr Py_ssize_t kShownMax = 300;

// Returns null with an error set when no text can be formed. An error from repr that is not an
// Exception, such as a keyboard interrupt, is passed on and not replaced by the plain repr.
Ref shown(PyObject* obj) {
  Ref text = steal(PyObject_Repr(obj));
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return Ref();
    PyErr_Clear();
    text = steal(PyBaseObject_Type.tp_repr(obj));
    if (!text) return Ref();
  }
  if (PyUnicode_GET_LENGTH(text.get()) <= kShownMax) return text;
  // Leaves room for the three dots: a repr of 301 characters becomes its first 297 and "...", 300
  // in all.
  Ref head = steal(PyUnicode_Substring(text.get(), 0, kShownMax - 3));
  return head ? steal(PyUnicode_FromFormat("%U...", head.get())) : Ref();
}

// exc.add_note("while using the answer of Tablehand.op(args): answer; relies")
bool add_note(PyObject* exc, const OpInfo& op, PyObject* const* args, size_t nargs, PyObject* answer) {
  // The arguments are shown one by one and then joined, so the length limit applies to each of
  // them and not to the whole list.
  Ref parts = steal(PyList_New(0));
  if (!parts) return false;
  for (size_t i = 0; i < nargs; ++i) {
    Ref arg = shown(args[i]);
    if (!arg || PyList_Append(parts.get(), arg.get()) < 0) return false;
  }
  Ref separator = steal(PyUnicode_FromString(", "));
  if (!separator) return false;
  Ref listed = steal(PyUnicode_Join(separator.get(), parts.get()));
  if (!listed) return false;
  Ref value = shown(answer);
  if (!value) return false;
  Ref text = steal(PyUnicode_FromFormat("while using the answer of %s.%s(%U): %U; %s", op.module, op.name,
                                        listed.get(), value.get(), op.relies));
  if (!text) return false;
  return static_cast<bool>(steal(PyObject_CallMethodOneArg(exc, constants().str_add_note, text.get())));
}

// The source file of a use as the tree names it (from strategy/ on).
const char* tree_path(const char* file) {
  // Returns a pointer into file and allocates nothing, so the result lives as long as file does.
  // For example "/src/strategy/host/host.cpp" gives "strategy/host/host.cpp", and
  // "/src/other/a.cpp" gives "a.cpp".
  std::string_view path(file);
  const size_t at = path.rfind("/strategy/");
  if (at != std::string_view::npos) return file + at + 1;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? file : file + slash + 1;
}

void note_pending(Op op, PyObject* const* args, size_t nargs, PyObject* answer, std::source_location where) {
  // Takes the error out of the interpreter and owns it from here, so that the reprs below run with
  // no error pending. Each path must either put it back or give its reference away.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
    PyErr_SetRaisedException(exc);
    return;
  }
  const OpInfo& o = info(op);
  if (!add_note(exc, o, args, nargs, answer)) {
    // The failure to form the note is the error now, the original its
    // context, as in Python code that handles the original.
    PyObject* now = PyErr_GetRaisedException();
    // PyException_SetContext takes over the reference to exc. If a repr raised the very same
    // object again, linking it would make the exception its own context, so just the extra
    // reference is dropped.
    if (now != exc) {
      PyException_SetContext(now, exc);
    } else {
      Py_DECREF(exc);
    }
    PyErr_SetRaisedException(now);
    return;
  }
  PyErr_SetRaisedException(exc);
  // The longest entry the table can give is "Quadshift.Quadshift_Optimal_Base_Unit, using
  // Tablehand.get_base_units", 69 characters, and snprintf would cut anything too long.
  char entry[160];
  std::snprintf(entry, sizeof entry, "%s, using %s.%s", o.function, o.module, o.name);
  cpython::add_traceback(entry, tree_path(where.file_name()), static_cast<int>(where.line()));
}

// fn(*args) for an operation already fetched; a null in args stands for the
// argument that later forms now, which is handed back in formed.
Ref call_fetched(PyObject* fn, std::initializer_list<PyObject*> args, const Later* later, PyObject* kwnames,
                 Ref* formed = nullptr) {
  assert(args.size() <= kMaxArgs);
  PyObject* argv[kMaxArgs];
  Ref made;
  size_t k = 0;
  // Since null marks the place of the later argument, a real argument must never be null, and a
  // list with a null needs later to be given. There can be one such place at most: made holds a
  // single object, and a second would release the first while argv still points to it.
  for (PyObject* a : args) {
    if (!a) {
      made = (*later)();
      if (!made) return Ref();
      a = made.get();
    }
    argv[k++] = a;
  }
  // Vectorcall wants the keyword values last in argv and counts only the positional ones. For
  // send_email k is 12 and nkw is 1, so 11 is passed as the count.
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  Ref res = steal(PyObject_Vectorcall(fn, argv, k - nkw, kwnames));
  // Moved out only after the call, because until then made keeps the object in argv alive.
  if (formed) *formed = std::move(made);
  return res;
}

// module.operation(*args): the module and the operation are looked up now,
// before a later argument is formed.
Ref call(PyObject* module_name, PyObject* operation, std::initializer_list<PyObject*> args,
         const Later* later = nullptr, PyObject* kwnames = nullptr, Ref* formed = nullptr) {
  Ref module = steal(quadshift::lookup(module_name));
  if (!module) return Ref();
  Ref fn = steal(PyObject_GetAttr(module.get(), operation));
  if (!fn) return Ref();
  return call_fetched(fn.get(), args, later, kwnames, formed);
}

Ref tablehand(PyObject* operation, std::initializer_list<PyObject*> args, const Later* later = nullptr,
              Ref* formed = nullptr) {
  return call(constants().str_Tablehand, operation, args, later, nullptr, formed);
}

// Any returned object counts as success, None and False included; the object itself is dropped.
bool effect(Ref res) { return static_cast<bool>(res); }

// The truth value of an answer: 1, 0, or -1 on error (noted when the truth
// test fails).
int truth(Op op, Ref res, std::initializer_list<PyObject*> args) {
  // A null here is the operation's own error and gets no note. Only a failing truth test builds an
  // Answer, and its traceback entry then names the line in this function, not the wrapper's
  // caller.
  if (!res) return -1;
  const int value = PyObject_IsTrue(res.get());
  if (value < 0) Answer(op, std::move(res), args).fail();
  return value;
}

// graph.method, fetched from the window; a failed fetch is the answer's.
Ref graph_method(const Answer& graph, PyObject* method) {
  Ref fn = steal(PyObject_GetAttr(graph.get(), method));
  if (!fn) graph.fail();
  return fn;
}

// graph.method(*args), the stake formed once the method has been fetched.
bool graph_call(const Answer& graph, PyObject* method, std::initializer_list<PyObject*> args,
                const Later* later = nullptr) {
  // Only the fetch of the method is noted as the window's fault. An error from forming the stake
  // or from the method itself goes out without a note.
  Ref fn = graph_method(graph, method);
  return fn && static_cast<bool>(call_fetched(fn.get(), args, later, nullptr));
}

}  // namespace

Answer::Answer(Op op, Ref value, std::initializer_list<PyObject*> args) : op_(op), value_(std::move(value)) {
  assert(args.size() <= kMaxArgs);
  // A failed call keeps no arguments. Wrappers with a later argument rely on this, as the formed
  // object they pass can be null in that case.
  if (!value_) return;
  for (PyObject* a : args) args_[nargs_++] = borrow(a);
}

bool Answer::fail(std::source_location where) const {
  // The array only lends the pointers; args_ holds the references while the note is formed.
  PyObject* args[kMaxArgs];
  for (size_t i = 0; i < nargs_; ++i) args[i] = args_[i].get();
  note_pending(op_, args, nargs_, value_.get(), where);
  return false;
}

NotedUse::~NotedUse() {
  // On success no error is pending and nothing happens. The entry names the line where the
  // NotedUse was made, and the Answer must outlive it because only a reference is kept. Calling
  // fail() within its scope and leaving the error pending would add the note twice.
  if (!passed_ && PyErr_Occurred()) answer_.fail(where_);
}

// The arguments are listed twice, for the call and for the note. Both lists must agree, or the
// note would report a call that was not made.
Answer max_bets(PyObject* casino, PyObject* table) {
  return Answer(Op::max_bets, tablehand(constants().str_max_bets, {casino, table}), {casino, table});
}
// Callers must test for -1 before using the result as a condition, since -1 counts as true in C++.
// The same holds for the next two.
int is_light(PyObject* casino, PyObject* table) {
  return truth(Op::is_light, tablehand(constants().str_is_light, {casino, table}), {casino, table});
}
int can_I_bet(PyObject* casino, PyObject* table) {
  return truth(Op::can_I_bet, tablehand(constants().str_can_I_bet, {casino, table}), {casino, table});
}
int bet_time_closed(PyObject* casino, PyObject* table) {
  return truth(Op::bet_time_closed, tablehand(constants().str_bet_time_closed, {casino, table}), {casino, table});
}

// An answer that is not one of the wheel's numbers (`result in range(37)`,
// the rules' own equality) is a misread: money would be staked on it.
Answer result_check(PyObject* casino, PyObject* table) {
  Answer result(Op::result_check, tablehand(constants().str_result_check, {casino, table, constants().int1}),
                {casino, table, constants().int1});
  if (!result) return result;
  // Membership goes by equality, so 0 and 36 pass and 37 or None does not, while 17.0 passes
  // because it equals 17. The answer is returned as the host gave it, without conversion.
  Ref wheel = steal(PyObject_CallOneArg(quadshift::builtin_range(), constants().int37));
  if (!wheel) return Answer();
  const int on_wheel = PySequence_Contains(wheel.get(), result.get());
  // The comparison can run the answer's own code, so an error from it is noted as the answer's. A
  // failure to build the range above is not.
  if (on_wheel < 0) {
    result.fail();
    return Answer();
  }
  if (!on_wheel) {
    // Needs no note, as the message already names the operation and the value.
    PyErr_Format(PyExc_ValueError,
                 "Tablehand.result_check returned %R; expected the winning number, an int from 0 to 36", result.get());
    return Answer();
  }
  return result;
}

bool mute(PyObject* casino, PyObject* table) { return effect(tablehand(constants().str_mute, {casino, table})); }
bool speak_message() { return effect(tablehand(constants().str_speak_message, {})); }

Answer find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, Later amount,
                             PyObject* version) {
  // Receives the amount that was formed during the call, so that the note can show the value
  // actually passed. It is null only if the call never took place, and then the Answer is empty
  // too.
  Ref formed;
  Ref res = tablehand(constants().str_find_best_combination, {casino, table, currency, nullptr, version}, &amount, &formed);
  return Answer(Op::find_best_combination, std::move(res), {casino, table, currency, formed.get(), version});
}
bool click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* chip, PyObject* balance,
                        PyObject* initial_balance, PyObject* version) {
  return effect(
      tablehand(constants().str_click_at_base_unit, {casino, table, currency, chip, balance, initial_balance, version}));
}
// Differs from the overload above in when the chip is formed: here a failure to form it comes
// after click_at_base_unit has been fetched, and the click is not made.
bool click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, Later chip, PyObject* balance,
                        PyObject* initial_balance, PyObject* version) {
  return effect(tablehand(constants().str_click_at_base_unit,
                          {casino, table, currency, nullptr, balance, initial_balance, version}, &chip));
}
bool click_on_square(PyObject* casino, PyObject* table, Later square) {
  return effect(tablehand(constants().str_click_on_square, {casino, table, nullptr}, &square));
}
bool click_at_repeat(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version) {
  return effect(tablehand(constants().str_click_at_repeat, {casino, table, initial_balance, version}));
}
bool click_at_double(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version) {
  return effect(tablehand(constants().str_click_at_double, {casino, table, initial_balance, version}));
}
Answer optimize_bet_placement(PyObject* casino, PyObject* table, PyObject* currency, Later amount,
                              PyObject* version) {
  const consts::Constants& c = constants();
  Ref formed;
  Ref res = tablehand(c.str_optimize_bet_placement, {casino, table, currency, c.int5, nullptr, version}, &amount,
                      &formed);
  return Answer(Op::optimize_bet_placement, std::move(res), {casino, table, currency, c.int5, formed.get(), version});
}

Ref format_time(Later seconds) { return tablehand(constants().str_format_time, {nullptr}, &seconds); }
bool save_data(PyObject* record) { return effect(tablehand(constants().str_save_data, {record})); }
// The reference to an array of 11 makes the compiler refuse any other length. from_addr must stay
// last in the list, where the keyword value is expected, and no item may be null.
bool send_email(PyObject* const (&items)[11], PyObject* from_addr) {
  return effect(call(constants().str_Tablehand, constants().str_send_email,
                     {items[0], items[1], items[2], items[3], items[4], items[5], items[6], items[7], items[8],
                      items[9], items[10], from_addr},
                     nullptr, constants().kw_from_addr));
}
Answer get_base_units(PyObject* casino, PyObject* table, PyObject* currency) {
  return Answer(Op::get_base_units, tablehand(constants().str_get_base_units, {casino, table, currency}),
                {casino, table, currency});
}

Answer open_live_graph(PyObject* initial_balance) {
  const consts::Constants& c = constants();
  return Answer(Op::LiveGraph,
                call(c.str_Live_Graph, c.str_LiveGraph,
                     {c.text_graph_title, c.str_Quadshift, c.text_graph_icon, initial_balance}),
                {c.text_graph_title, c.str_Quadshift, c.text_graph_icon, initial_balance});
}
bool update_graph(const Answer& graph, PyObject* label, PyObject* spins, PyObject* balances, PyObject* stake) {
  return graph_call(graph, constants().str_update_graph, {label, spins, balances, stake});
}
// The null in the last place is filled by stake once update_graph has been fetched from the
// window.
bool update_graph(const Answer& graph, PyObject* label, PyObject* spins, PyObject* balances, Later stake) {
  return graph_call(graph, constants().str_update_graph, {label, spins, balances, nullptr}, &stake);
}
bool keep_alive(const Answer& graph) { return graph_call(graph, constants().str_keep_alive, {}); }
bool run(const Answer& graph) { return graph_call(graph, constants().str_run, {}); }

// The same constant serves twice, first as the name of the module and then as its function.
Ref time_now() { return call(constants().str_time, constants().str_time, {}); }

bool sleep(PyObject* seconds) { return effect(call(constants().str_time, constants().str_sleep, {seconds})); }

Ref formatted_today() {
  // The name must be bound to the datetime class and not to the module of that name, since now is
  // called on it directly.
  Ref cls = steal(quadshift::lookup(constants().str_datetime));
  if (!cls) return Ref();
  Ref now = steal(PyObject_CallMethodNoArgs(cls.get(), constants().str_now));
  if (!now) return Ref();
  Ref today = steal(PyObject_CallMethodNoArgs(now.get(), constants().str_date));
  if (!today) return Ref();
  return steal(PyObject_CallMethodOneArg(today.get(), constants().str_strftime, constants().text_date_format));
}

}  // namespace host
