// The host application as the module reaches it: every operation of the
// host's Tablehand and Live_Graph modules, plus the clock and the calendar.
// Live play and the base-unit search both call the host only through here,
// so neither depends on the other.
//
// Each call looks its module up by name in the Quadshift namespace (then the
// builtins) and takes the operation from it at the moment of the call, so a
// module the host or a test rebinds is seen by the next call. Arguments are
// passed positionally exactly as listed; the constant arguments (the int 1 of
// result_check, the int 5 of optimize_bet_placement, the graph's title and
// icon) are supplied here. A failure returns an empty Ref, false or -1 with
// the host's own exception set, unchanged.
#pragma once

#include "common/pyref.hpp"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <type_traits>

namespace host {

// The operations whose answers the modules use, beyond passing them on.
enum class Op {
  max_bets,
  is_light,
  can_I_bet,
  bet_time_closed,
  result_check,
  find_best_combination,
  optimize_bet_placement,
  get_base_units,
  LiveGraph,
};

// The answer of a host operation, with the call that gave it. An error
// raised while the caller uses the answer is not the host's own: fail()
// adds to it a note (PEP 678) naming the operation, its arguments, the answer
// and what the caller relies on, and a traceback entry naming the function
// and the operation at the line of the use. Errors raised by the operation
// itself never pass through here and arrive unchanged. Only an Exception is
// noted (an interrupt is not the answer's doing).
class Answer {
 public:
  Answer() = default;
  Answer(Op op, pyref::Ref value, std::initializer_list<PyObject*> args);

  explicit operator bool() const { return static_cast<bool>(value_); }
  PyObject* get() const { return value_.get(); }

  // Notes the pending error; always false, for `return answer.fail();`.
  bool fail(std::source_location where = std::source_location::current()) const;

 private:
  static constexpr std::size_t kMaxArgs = 6;
  Op op_ = Op::max_bets;
  pyref::Ref value_;
  pyref::Ref args_[kMaxArgs];
  std::size_t nargs_ = 0;
};

// For a caller that does nothing but use one answer from here on: an error
// pending when it goes out of scope is noted as the answer's, unless
// pass_on() said it is another's (an estimate that the caller ran).
class NotedUse {
 public:
  explicit NotedUse(const Answer& answer, std::source_location where = std::source_location::current())
      : answer_(answer), where_(where) {}
  NotedUse(const NotedUse&) = delete;
  NotedUse& operator=(const NotedUse&) = delete;
  ~NotedUse();

  // The pending error is not the answer's: returns null, for `return use.pass_on();`.
  PyObject* pass_on() {
    passed_ = true;
    return nullptr;
  }

 private:
  const Answer& answer_;
  std::source_location where_;
  bool passed_ = false;
};

// An argument formed only after its operation has been fetched, as
// `Tablehand.op(x[i])` takes op from Tablehand before it reads x[i]. Used
// where forming the argument can run code or fail (a rounding, a
// conversion, an item read). It refers to the caller's callable, which
// returns a new reference or null, for the one call it is passed to.
class Later {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Later>)
  Later(F&& form)  // NOLINT(google-explicit-constructor): a lambda stands for the argument
      : form_(const_cast<void*>(static_cast<const void*>(std::addressof(form)))),
        call_([](void* f) { return (*static_cast<std::remove_reference_t<F>*>(f))(); }) {}

  pyref::Ref operator()() const { return call_(form_); }

 private:
  void* form_;
  pyref::Ref (*call_)(void*);
};

// Tablehand: table state.
Answer max_bets(PyObject* casino, PyObject* table);
// The truth value of the answer: 1, 0, or -1 on error.
int is_light(PyObject* casino, PyObject* table);
int can_I_bet(PyObject* casino, PyObject* table);
int bet_time_closed(PyObject* casino, PyObject* table);
// result_check(casino, table, 1): the winning number. An answer not in
// range(37) raises ValueError, naming it.
Answer result_check(PyObject* casino, PyObject* table);

// Tablehand: sound.
bool mute(PyObject* casino, PyObject* table);
bool speak_message();

// Tablehand: chips and clicks.
Answer find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, Later amount,
                             PyObject* version);
bool click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* chip, PyObject* balance,
                        PyObject* initial_balance, PyObject* version);
bool click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, Later chip, PyObject* balance,
                        PyObject* initial_balance, PyObject* version);
bool click_on_square(PyObject* casino, PyObject* table, Later square);
bool click_at_repeat(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version);
bool click_at_double(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version);
// optimize_bet_placement(casino, table, currency, 5, amount, version).
Answer optimize_bet_placement(PyObject* casino, PyObject* table, PyObject* currency, Later amount,
                              PyObject* version);

// Tablehand: reporting.
pyref::Ref format_time(Later seconds);
bool save_data(PyObject* record);
// send_email(items[0], ..., items[10], from_addr=from_addr).
bool send_email(PyObject* const (&items)[11], PyObject* from_addr);
Answer get_base_units(PyObject* casino, PyObject* table, PyObject* currency);

// Live_Graph: LiveGraph("Live Stats", "Quadshift", icon path, initial_balance).
// The window's methods are fetched from the answer (a failed fetch is noted
// as the answer's) and then called.
Answer open_live_graph(PyObject* initial_balance);
bool update_graph(const Answer& graph, PyObject* label, PyObject* spins, PyObject* balances, PyObject* stake);
bool update_graph(const Answer& graph, PyObject* label, PyObject* spins, PyObject* balances, Later stake);
bool keep_alive(const Answer& graph);
bool run(const Answer& graph);

// The standard modules, through the namespace's `time` and `datetime`.
pyref::Ref time_now();
bool sleep(PyObject* seconds);
// datetime.now().date().strftime("%d/%m/%Y").
pyref::Ref formatted_today();

}  // namespace host
