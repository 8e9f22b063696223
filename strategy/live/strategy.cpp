// Live play: one session against the host's table, from set-up through the
// start gate, the spin loop (betting and result passes) and bet placement to
// the close, which saves a record, mails a report and runs the graph window.
#include "strategy/betting/ladder.hpp"
#include "strategy/betting/rules.hpp"
#include "strategy/constants.hpp"
#include "strategy/entry.hpp"
#include "strategy/host/host.hpp"
#include "strategy/modsetup.hpp"

#include <cstdlib>

using pyref::borrow;
using pyref::Ref;
using pyref::steal;

namespace live {
namespace {

namespace rules = betting::rules;

// The sender of the report mail: this default, unless the environment
// variable names another one when a session closes.
constexpr const char* kDefaultFromAddr = "quadshift@localhost";
constexpr const char* kFromAddrVariable = "QUADSHIFT_FROM_ADDR";

using consts::constants;

using betting::unbound_local;

// The ladder's answers as 1, 0, or -1 with the error set.
template <class F>
int status(F&& f) {
  int r = -1;
  return pyref::attempt([&] { r = f(); }) ? r : -1;
}

int compare(PyObject* a, PyObject* b, int op) {
  return status([&] { return betting::compare(a, b, op); });
}

// `a, b = obj`, with the messages the module's contract fixes.
bool unpack2(PyObject* obj, Ref& first, Ref& second) {
  Ref it = steal(PyObject_GetIter(obj));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
    }
    return false;
  }
  Ref* slots[2] = {&first, &second};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    *slots[i] = steal(PyIter_Next(it.get()));
    if (!*slots[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
      return false;
    }
  }
  Ref extra = steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return false;
  }
  return !PyErr_Occurred();
}

// An iterator over range(count), with the range captured at load.
Ref range_iter(PyObject* count) {
  Ref r = steal(PyObject_CallOneArg(quadshift::builtin_range(), count));
  if (!r) return Ref();
  return steal(PyObject_GetIter(r.get()));
}

// Runs body() once per item of range(count), count taken from the host's
// answer `from`: true, or false with the error set.
template <class F>
bool repeat(PyObject* count, const host::Answer& from, F&& body) {
  Ref it = range_iter(count);
  if (!it) return from.fail();
  for (;;) {
    Ref step = steal(PyIter_Next(it.get()));
    if (!step) return !PyErr_Occurred();
    if (!body()) return false;
  }
}

// for key, value in mapping.items(): body(key, value), the mapping being the
// host's answer: what fails in reading it is noted, not what body does.
template <class F>
bool for_each_item(const host::Answer& mapping, F&& body) {
  Ref items = steal(PyObject_CallMethodNoArgs(mapping.get(), constants().str_items));
  if (!items) return mapping.fail();
  Ref it = steal(PyObject_GetIter(items.get()));
  if (!it) return mapping.fail();
  for (;;) {
    Ref item = steal(PyIter_Next(it.get()));
    if (!item) return !PyErr_Occurred() || mapping.fail();
    Ref key, value;
    if (!unpack2(item.get(), key, value)) return mapping.fail();
    if (!body(key.get(), value.get())) return false;
  }
}

// The sender address of this session's mail (a new str).
Ref from_addr() {
  const char* value = std::getenv(kFromAddrVariable);
  if (value == nullptr || value[0] == '\0') value = kDefaultFromAddr;
  return steal(PyUnicode_DecodeFSDefault(value));
}

class LiveSession {
 public:
  explicit LiveSession(const StrategyArgs& a) : a_(a) {}

  bool play() {
    return set_up() && start_gate() && open_graph() && spin_loop() && close();
  }

 private:
  bool set_up() {
    start_time_ = host::time_now();
    if (!start_time_) return false;
    limits_ = host::max_bets(a_.casino, a_.table);
    if (!limits_) return false;
    max_corner_ = steal(PyObject_GetItem(limits_.get(), constants().int3));
    if (!max_corner_) return limits_.fail();
    spins_ = steal(PyList_New(0));
    if (!spins_) return false;
    balances_ = steal(PyList_New(0));
    if (!balances_) return false;
    return pyref::attempt([&] { lad_.start(a_.base_unit, a_.initial_balance, a_.goal, a_.max_loss); });
  }

  // Mutes the table once and speaks the notice twice, 7 s apart, however long
  // the table stays lit; after that the gate polls without pausing.
  bool start_gate() {
    bool mute_called = false;
    bool message_told = false;
    for (;;) {
      const int lit = host::is_light(a_.casino, a_.table);
      if (lit < 0) return false;
      if (!lit) return true;
      if (!mute_called) {
        if (!host::mute(a_.casino, a_.table)) return false;
        mute_called = true;
      }
      if (!message_told) {
        if (!host::speak_message() || !host::sleep(constants().int7) || !host::speak_message()) return false;
        message_told = true;
      }
    }
  }

  // liveStats is tested at each use: 1, 0, or -1.
  int live_stats() const { return PyObject_IsTrue(a_.liveStats); }

  // The graph window, or UnboundLocalError when liveStats turned true only
  // after the window would have been opened.
  const host::Answer* graph() const {
    if (!live_graph_) {
      pyref::attempt([] { unbound_local("live_graph"); });
      return nullptr;
    }
    return &live_graph_;
  }

  // live_graph.update_graph("Quadshift", spins, balances, stake), then keep_alive().
  bool show(host::Later stake) {
    const host::Answer* window = graph();
    return window && host::update_graph(*window, constants().str_Quadshift, spins_.get(), balances_.get(), stake) &&
           host::keep_alive(*window);
  }

  bool open_graph() {
    const int on = live_stats();
    if (on <= 0) return on == 0;
    live_graph_ = host::open_live_graph(lad_.initial_balance.get());
    if (!live_graph_) return false;
    Ref spins = steal(PyList_New(1));
    if (!spins) return false;
    PyList_SET_ITEM(spins.get(), 0, Py_NewRef(constants().int0));
    Ref balances = steal(PyList_New(1));
    if (!balances) return false;
    PyList_SET_ITEM(balances.get(), 0, lad_.initial_balance.new_ref());
    const consts::Constants& c = constants();
    return host::update_graph(live_graph_, c.str_Quadshift, spins.get(), balances.get(), c.int0) &&
           host::keep_alive(live_graph_);
  }

  // Appends spin - 1 and the balance to the graph data.
  bool record_point() {
    Ref done = steal(PyLong_FromLong(spin_ - 1));
    if (!done || PyList_Append(spins_.get(), done.get()) < 0) return false;
    return PyList_Append(balances_.get(), lad_.balance.get()) == 0;
  }

  // A session never closes with a stake of its own still unsettled: when
  // the loop condition fails (or a placement test ended betting) while the
  // table still holds the latest stake, the passes only wait for its result,
  // and the condition is tested again once it is read. A table that closes
  // betting in a later pass than the bet's reaches this on every last stake.
  bool spin_loop() {
    bool betting_ended = false;  // by a placement test
    bool stake_unread = false;   // a stake placed and no result read since
    for (;;) {
      int go = 0;
      if (!betting_ended) {
        go = status([&] { return lad_.keep_going(); });
        if (go < 0) return false;
      }
      if (!go && !stake_unread) return true;

      if (go) {
        const int may_bet = host::can_I_bet(a_.casino, a_.table);
        if (may_bet < 0) return false;
        if (may_bet) {
          if (!record_point()) return false;
          const int placed = place_bet();
          if (placed < 0) return false;
          if (placed == 0) {
            betting_ended = true;
            continue;
          }
          stake_unread = true;
          const int on = live_stats();
          if (on < 0) return false;
          if (on && !show([&] { return steal(quadshift::round2(lad_.bet_amount.get())); })) return false;
        }
      }

      const int closed = host::bet_time_closed(a_.casino, a_.table);
      if (closed < 0) return false;
      if (!closed) continue;
      const int reopened = host::can_I_bet(a_.casino, a_.table);
      if (reopened < 0) return false;
      if (!reopened) continue;
      ++spin_;
      host::Answer result = host::result_check(a_.casino, a_.table);
      if (!result) return false;
      result_ = borrow(result.get());
      stake_unread = false;
      if (!settle(result_.get())) return false;
    }
  }

  // A result read before any squares were drawn had no bet on the table, and
  // one read in recovery before any recovery stake was set had none at its
  // size: neither moves the ladder.
  bool settle(PyObject* result) {
    if (!lad_.permuted_squares) return true;
    if (lad_.sublevel == 1 && lad_.level == 5 && !lad_.difference_bet) return true;
    return pyref::attempt([&] { lad_.settle(result); });
  }

  // permuted_squares[index]
  Ref square(int index) const {
    return steal(PyObject_GetItem(lad_.permuted_squares.get(), constants().level[index]));
  }

  bool click_square(int index) {
    return host::click_on_square(a_.casino, a_.table, [&] { return square(index); }) &&
           host::sleep(constants().float_click_pause);
  }

  bool select_chip(PyObject* chip) {
    return host::click_at_base_unit(a_.casino, a_.table, a_.currency, chip, lad_.balance.get(),
                                    lad_.initial_balance.get(), a_.version);
  }

  // 1 when the stake was placed, 0 when a test ends the loop, -1 on error.
  int place_bet() {
    if (lad_.sublevel == 0 && lad_.level == 2 && !pyref::attempt([&] { lad_.draw(); })) return -1;
    if (!pyref::attempt([&] { lad_.set_stake(betting::Recovery::live); })) return -1;
    const int ok = status([&] { return lad_.affordable(); });
    if (ok <= 0) return ok;
    Ref per_square;
    if (!pyref::attempt([&] { per_square = lad_.per_square_stake(); })) return -1;
    const int over = compare(per_square.get(), max_corner_.get(), Py_GT);
    if (over < 0) {
      limits_.fail();
      return -1;
    }
    if (over) return 0;
    if (!(lad_.sublevel == 0 ? place_level() : place_recovery())) return -1;
    return pyref::attempt([&] { lad_.place(betting::Placement::live); }) ? 1 : -1;
  }

  // Levels 2 to 6: repeat the previous spin's chips, put the new square's
  // chips on, double the layout.
  bool place_level() {
    const int level = lad_.level;
    if (level > rules::kFirstLevel &&
        !(host::click_at_repeat(a_.casino, a_.table, lad_.initial_balance.get(), a_.version) &&
          host::sleep(constants().float_click_pause)))
      return false;
    auto amount = [&] {
      if (rules::kChipFactor[level] == 1) return steal(quadshift::round2(lad_.base_unit.get()));
      Ref units = steal(PyNumber_Multiply(constants().chip_factor[level], lad_.base_unit.get()));
      return units ? steal(quadshift::round2(units.get())) : Ref();
    };
    host::Answer chips = host::find_best_combination(a_.casino, a_.table, a_.currency, amount, a_.version);
    if (!chips) return false;
    const bool laid = for_each_item(chips, [&](PyObject* chip, PyObject* count) {
      if (!select_chip(chip)) return false;
      return repeat(count, chips,
                    [&] { return level == 2 ? click_square(0) && click_square(1) : click_square(level - 1); });
    });
    if (!laid) return false;
    return level < rules::kFirstDoubledLevel ||
           (host::click_at_double(a_.casino, a_.table, lad_.initial_balance.get(), a_.version) &&
            host::sleep(constants().float_click_pause));
  }

  // round(bet_amount, 2), formed after optimize_bet_placement has been fetched.
  Ref rounded_stake() const { return steal(quadshift::round2(lad_.bet_amount.get())); }

  // The recovery bet on five squares, laid afresh: chip by chip when the host
  // says "Old way", else by the host's plan of chips and doublings.
  bool place_recovery() {
    host::Answer answer =
        host::optimize_bet_placement(a_.casino, a_.table, a_.currency, [&] { return rounded_stake(); }, a_.version);
    if (!answer) return false;
    const int old_way = compare(answer.get(), constants().str_Old_way, Py_EQ);
    if (old_way < 0) return answer.fail();
    return old_way ? recovery_chip_by_chip() : recovery_by_plan();
  }

  bool recovery_chip_by_chip() {
    // round(bet_amount / 5.0, 2)
    auto amount = [&] {
      Ref fifth = steal(PyNumber_TrueDivide(lad_.bet_amount.get(), constants().float_squares));
      return fifth ? steal(quadshift::round2(fifth.get())) : Ref();
    };
    host::Answer chips = host::find_best_combination(a_.casino, a_.table, a_.currency, amount, a_.version);
    if (!chips) return false;
    return for_each_item(chips, [&](PyObject* chip, PyObject* count) {
      if (!select_chip(chip)) return false;
      for (int nb = 0; nb < rules::kRecoverySquares; ++nb)
        if (!repeat(count, chips, [&] { return click_square(nb); })) return false;
      return true;
    });
  }

  // The host is asked for the plan a second time, after the "Old way" test
  // on its first answer: the host's log (and a host whose answers change
  // from call to call) sees both calls, so both are made.
  bool recovery_by_plan() {
    host::Answer plan =
        host::optimize_bet_placement(a_.casino, a_.table, a_.currency, [&] { return rounded_stake(); }, a_.version);
    if (!plan) return false;
    Ref bets, doubles;
    if (!unpack2(plan.get(), bets, doubles)) return plan.fail();
    // for i in range(len(bets)), len looked up by name.
    Ref len = steal(quadshift::lookup(constants().str_len));
    if (!len) return false;
    Ref count;
    if (len.get() == quadshift::builtin_len()) {
      const Py_ssize_t n = PyObject_Length(bets.get());
      if (n < 0) return plan.fail();
      count = steal(PyLong_FromSsize_t(n));
      if (!count) return false;
    } else {
      count = steal(PyObject_CallOneArg(len.get(), bets.get()));
      if (!count) return plan.fail();
    }
    Ref indexes = range_iter(count.get());
    if (!indexes) return plan.fail();
    // bets[i] and doubles[i] are each read twice, once for the test and once
    // for the use, as the rules do: a host's sequence may log or vary its
    // reads, so neither read is saved.
    for (;;) {
      Ref index = steal(PyIter_Next(indexes.get()));
      if (!index) return !PyErr_Occurred();
      Ref bet = steal(PyObject_GetItem(bets.get(), index.get()));
      if (!bet) return plan.fail();
      const int chip_placed = compare(bet.get(), constants().int0, Py_NE);
      if (chip_placed < 0) return plan.fail();
      if (chip_placed) {
        auto chip = [&] {
          Ref value = steal(PyObject_GetItem(bets.get(), index.get()));
          if (!value) plan.fail();
          return value;
        };
        if (!host::click_at_base_unit(a_.casino, a_.table, a_.currency, chip, lad_.balance.get(),
                                      lad_.initial_balance.get(), a_.version))
          return false;
        for (int nb = 0; nb < rules::kRecoverySquares; ++nb)
          if (!click_square(nb)) return false;
      }
      Ref times = steal(PyObject_GetItem(doubles.get(), index.get()));
      if (!times) return plan.fail();
      const int doubled = compare(times.get(), constants().int0, Py_NE);
      if (doubled < 0) return plan.fail();
      if (!doubled) continue;
      Ref count = steal(PyObject_GetItem(doubles.get(), index.get()));
      if (!count) return plan.fail();
      const bool ok = repeat(count.get(), plan, [&] {
        const int stake_us = compare(a_.casino, constants().str_Stake_us, Py_EQ);
        if (stake_us < 0) return false;
        if (stake_us && !host::sleep(constants().float_double_pause)) return false;
        return host::click_at_double(a_.casino, a_.table, lad_.initial_balance.get(), a_.version) &&
               host::sleep(constants().float_double_pause);
      });
      if (!ok) return false;
    }
  }

  // "Won", "Lost", "Tied" or "Table Limit", tested in that order (borrowed).
  PyObject* outcome() const {
    const int won = status([&] { return lad_.goal_reached(); });
    if (won != 0) return won < 0 ? nullptr : constants().text_won;
    const int below = status([&] { return lad_.below_loss_limit(); });
    if (below < 0) return nullptr;
    if (below) {
      const int moved = compare(lad_.balance.get(), lad_.initial_balance.get(), Py_NE);
      if (moved < 0) return nullptr;
      if (moved) return constants().text_lost;
    }
    const int tied = compare(lad_.balance.get(), lad_.initial_balance.get(), Py_EQ);
    if (tied < 0) return nullptr;
    return tied ? constants().text_tied : constants().text_table_limit;
  }

  bool close() {
    if (!record_point()) return false;
    const int on = live_stats();
    if (on < 0 || (on && !show([] { return pyref::borrow(constants().int0); }))) return false;
    PyObject* verdict = outcome();
    if (!verdict) return false;
    result_ = borrow(verdict);

    Ref end_time = host::time_now();
    if (!end_time) return false;
    // int(end_time - start_time), formed once Tablehand.format_time has been
    // fetched; int is looked up by name first.
    auto seconds = [&] {
      Ref to_int = steal(quadshift::lookup(constants().str_int));
      if (!to_int) return Ref();
      Ref elapsed = steal(PyNumber_Subtract(end_time.get(), start_time_.get()));
      if (!elapsed) return Ref();
      return to_int.get() == reinterpret_cast<PyObject*>(&PyLong_Type)
                 ? steal(PyNumber_Long(elapsed.get()))
                 : steal(PyObject_CallOneArg(to_int.get(), elapsed.get()));
    };
    Ref total_time = host::format_time(seconds);
    if (!total_time) return false;
    Ref formatted_date = host::formatted_today();
    if (!formatted_date) return false;

    Ref record = steal(PyList_New(9));
    if (!record) return false;
    PyObject* items[9] = {formatted_date.get(),      a_.casino,           constants().str_Quadshift,
                          lad_.base_unit.get(),      lad_.initial_balance.get(), lad_.goal.get(),
                          lad_.balance.get(),        result_.get(),       total_time.get()};
    for (Py_ssize_t i = 0; i < 9; ++i) PyList_SET_ITEM(record.get(), i, Py_NewRef(items[i]));
    if (!host::save_data(record.get())) return false;

    Ref sender = from_addr();
    if (!sender) return false;
    PyObject* const mail[11] = {a_.casino,
                                a_.table,
                                a_.to_addr,
                                result_.get(),
                                a_.currency,
                                lad_.base_unit.get(),
                                lad_.initial_balance.get(),
                                lad_.balance.get(),
                                lad_.goal.get(),
                                total_time.get(),
                                constants().str_Quadshift};
    if (!host::send_email(mail, sender.get())) return false;

    const int still_on = live_stats();
    if (still_on < 0) return false;
    if (still_on) {
      const host::Answer* window = graph();
      if (!window || !host::run(*window)) return false;
    }
    return true;
  }

  const StrategyArgs& a_;
  betting::Ladder lad_;
  Ref start_time_;
  host::Answer limits_;  // max_bets, whose item 3 every betting pass compares with
  Ref max_corner_;
  long spin_ = 1;  // one more than the number of results read
  Ref spins_;
  Ref balances_;
  host::Answer live_graph_;
  Ref result_;
};

}  // namespace

PyObject* strategy_impl(const StrategyArgs& args) {
  // A dead base unit could never win or lose; it is refused before anything
  // touches the table, a base unit of 0 included.
  if (!pyref::attempt([&] { betting::refuse_dead_base_unit(args.base_unit); })) return nullptr;
  LiveSession session(args);
  if (!session.play()) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace live
