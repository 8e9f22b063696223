/*
 * Turns each request of a live session into a Python call on the Tablehand module, the graph
 * object, time or datetime. The operation is looked up by name at each call and not kept. An
 * argument passed as a Later is formed after the operation has been fetched and before it is
 * called, so a failed fetch is reported before the argument's code runs. A Python failure comes
 * back as a null Ref, false or -1 with the error still pending, and the caller must test for it
 * before making another call.
 */
#include "strategy/live/host.hpp"

#include "strategy/constants.hpp"
#include "strategy/frame.hpp"

#include <cassert>
#include <initializer_list>

using pyref::Ref;
using pyref::steal;

namespace live::host {
namespace {

const consts::Constants& names() { return consts::get(); }

// This is also the fixed size of argv in call_fetched, so an operation with more arguments needs
// it raised first.
constexpr size_t kMaxArgs = 12;  // send_email: eleven items and from_addr

// fn(*args) for an operation already fetched; a null in args stands for the
// argument that later forms now.
Ref call_fetched(PyObject* fn, std::initializer_list<PyObject*> args, const Later* later, PyObject* kwnames) {
  assert(args.size() <= kMaxArgs);
  PyObject* argv[kMaxArgs];
  // argv holds borrowed pointers, so the formed argument is kept out here to stay alive until the
  // call returns. There is one such slot, so args may hold at most one null: a second would
  // release the first object while argv still points to it.
  Ref formed;
  size_t k = 0;
  for (PyObject* a : args) {
    if (!a) {
      // Reached only for a null in args, in which case the caller must have passed later. If
      // forming fails, the operation is not called and the error of the forming stands.
      formed = (*later)();
      if (!formed) return Ref();
      a = formed.get();
    }
    argv[k++] = a;
  }
  // Vectorcall expects the keyword values last in argv and a count of the positional ones only.
  // Twelve values with one keyword name give 12 - 1 = 11 positional.
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  return steal(PyObject_Vectorcall(fn, argv, k - nkw, kwnames));
}

// module.operation(*args): the module and the operation are looked up now,
// before a later argument is formed.
Ref call(PyObject* module_name, PyObject* operation, std::initializer_list<PyObject*> args,
         const Later* later = nullptr, PyObject* kwnames = nullptr) {
  Ref module = steal(frame::lookup(module_name));
  if (!module) return Ref();
  // The Ref keeps the operation alive through the call even if the call rebinds the name in its
  // module.
  Ref fn = steal(PyObject_GetAttr(module.get(), operation));
  if (!fn) return Ref();
  return call_fetched(fn.get(), args, later, kwnames);
}

Ref tablehand(PyObject* operation, std::initializer_list<PyObject*> args, const Later* later = nullptr) {
  return call(names().str_Tablehand, operation, args, later);
}

// Success means that the call raised nothing. The returned object is dropped unread, so an
// operation that returns None or False still counts as done.
bool effect(Ref res) { return static_cast<bool>(res); }

// 1 or 0 for the answer's truth, and -1 with the error pending both when the call failed and when
// the truth test itself raised. A caller that used the value as a plain condition would take -1
// for yes.
int truth(Ref res) { return res ? PyObject_IsTrue(res.get()) : -1; }

// graph.method(*args)
bool graph_call(PyObject* graph, PyObject* method, std::initializer_list<PyObject*> args) {
  // Room for the graph and four arguments, which update_graph fills with label, spins, balances
  // and stake. The graph sits in slot 0 because VectorcallMethod takes the receiver there and
  // counts it in k.
  PyObject* full[5] = {graph};
  size_t k = 1;
  for (PyObject* a : args) full[k++] = a;
  Ref res = steal(PyObject_VectorcallMethod(method, full, k, nullptr));
  return static_cast<bool>(res);
}

// graph.method(*args, later()): the method is fetched before the stake is formed.
bool graph_call_later(PyObject* graph, PyObject* method, std::initializer_list<PyObject*> args, const Later& later) {
  // Fetching yields a bound method, so the graph is not passed again as an argument. When the
  // fetch fails, the stake is never formed.
  Ref fn = steal(PyObject_GetAttr(graph, method));
  return fn && static_cast<bool>(call_fetched(fn.get(), args, &later, nullptr));
}

}  // namespace

Ref max_bets(PyObject* casino, PyObject* table) { return tablehand(names().str_max_bets, {casino, table}); }
int is_light(PyObject* casino, PyObject* table) { return truth(tablehand(names().str_is_light, {casino, table})); }
int can_I_bet(PyObject* casino, PyObject* table) {
  return truth(tablehand(names().str_can_I_bet, {casino, table}));
}
int bet_time_closed(PyObject* casino, PyObject* table) {
  return truth(tablehand(names().str_bet_time_closed, {casino, table}));
}
// An answer that is not one of the wheel's numbers (`result in range(37)`,
// the rules' own equality) is a misread: money would be staked on it.
Ref result_check(PyObject* casino, PyObject* table) {
  Ref result = tablehand(names().str_result_check, {casino, table, names().int1});
  if (!result) return Ref();
  // Membership follows Python equality, so 17.0 passes as 17 and True as 1, while 37 and the
  // string "17" do not. The answer is handed on as the host gave it, without conversion to int.
  Ref wheel = steal(PyObject_CallOneArg(frame::builtin_range(), names().int37));
  if (!wheel) return Ref();
  // A comparison that raises gives -1 and keeps its own error, so it is not reported as a number
  // off the wheel.
  const int on_wheel = PySequence_Contains(wheel.get(), result.get());
  if (on_wheel < 0) return Ref();
  if (!on_wheel) {
    PyErr_Format(PyExc_ValueError,
                 "Tablehand.result_check returned %R; expected the winning number, an int from 0 to 36", result.get());
    return Ref();
  }
  return result;
}

bool mute(PyObject* casino, PyObject* table) { return effect(tablehand(names().str_mute, {casino, table})); }
bool speak_message() { return effect(tablehand(names().str_speak_message, {})); }

Ref find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, Later amount, PyObject* version) {
  // The null marks the fourth argument's place. amount is held by value in this frame, so its
  // address stays valid for the whole call.
  return tablehand(names().str_find_best_combination, {casino, table, currency, nullptr, version}, &amount);
}
bool click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* chip, PyObject* balance,
                        PyObject* initial_balance, PyObject* version) {
  return effect(
      tablehand(names().str_click_at_base_unit, {casino, table, currency, chip, balance, initial_balance, version}));
}
// For a chip that must be read only once the click operation has been fetched; the overload above
// takes a chip already at hand.
bool click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, Later chip, PyObject* balance,
                        PyObject* initial_balance, PyObject* version) {
  return effect(tablehand(names().str_click_at_base_unit,
                          {casino, table, currency, nullptr, balance, initial_balance, version}, &chip));
}
bool click_on_square(PyObject* casino, PyObject* table, Later square) {
  return effect(tablehand(names().str_click_on_square, {casino, table, nullptr}, &square));
}
bool click_at_repeat(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version) {
  return effect(tablehand(names().str_click_at_repeat, {casino, table, initial_balance, version}));
}
bool click_at_double(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version) {
  return effect(tablehand(names().str_click_at_double, {casino, table, initial_balance, version}));
}
Ref optimize_bet_placement(PyObject* casino, PyObject* table, PyObject* currency, Later amount, PyObject* version) {
  return tablehand(names().str_optimize_bet_placement, {casino, table, currency, names().int5, nullptr, version},
                   &amount);
}

Ref format_time(Later seconds) { return tablehand(names().str_format_time, {nullptr}, &seconds); }
bool save_data(PyObject* record) { return effect(tablehand(names().str_save_data, {record})); }
// The array reference fixes the item count at eleven when compiling. from_addr goes last because
// it is the keyword value that kw_from_addr names.
bool send_email(PyObject* const (&items)[11], PyObject* from_addr) {
  return effect(call(names().str_Tablehand, names().str_send_email,
                     {items[0], items[1], items[2], items[3], items[4], items[5], items[6], items[7], items[8],
                      items[9], items[10], from_addr},
                     nullptr, names().kw_from_addr));
}
Ref get_base_units(PyObject* casino, PyObject* table, PyObject* currency) {
  return tablehand(names().str_get_base_units, {casino, table, currency});
}

Ref open_live_graph(PyObject* initial_balance) {
  const consts::Constants& c = names();
  return call(c.str_Live_Graph, c.str_LiveGraph,
              {c.text_graph_title, c.str_Quadshift, c.text_graph_icon, initial_balance});
}
bool update_graph(PyObject* graph, PyObject* label, PyObject* spins, PyObject* balances, PyObject* stake) {
  return graph_call(graph, names().str_update_graph, {label, spins, balances, stake});
}
bool update_graph(PyObject* graph, PyObject* label, PyObject* spins, PyObject* balances, Later stake) {
  return graph_call_later(graph, names().str_update_graph, {label, spins, balances, nullptr}, stake);
}
bool keep_alive(PyObject* graph) { return graph_call(graph, names().str_keep_alive, {}); }
bool run(PyObject* graph) { return graph_call(graph, names().str_run, {}); }

// One string serves twice here, as the name of the module and of its function: time.time().
Ref time_now() { return call(names().str_time, names().str_time, {}); }

bool sleep(PyObject* seconds) { return effect(call(names().str_time, names().str_sleep, {seconds})); }

Ref formatted_today() {
  // The name gives the datetime class, not the module, because the load binds the attribute under
  // it. The chain is datetime.now().date().strftime(format), and it stops at the first call that
  // fails.
  Ref cls = steal(frame::lookup(names().str_datetime));
  if (!cls) return Ref();
  Ref now = steal(PyObject_CallMethodNoArgs(cls.get(), names().str_now));
  if (!now) return Ref();
  Ref today = steal(PyObject_CallMethodNoArgs(now.get(), names().str_date));
  if (!today) return Ref();
  return steal(PyObject_CallMethodOneArg(today.get(), names().str_strftime, names().text_date_format));
}

}  // namespace live::host
