// Live play: one session against the host's table, from set-up through the
// start gate, the spin loop (betting and result passes) and bet placement to
// the close, which saves a record, mails a report and runs the graph window.
#include "strategy/betting/ladder.hpp"
#include "common/rules.hpp"
#include "strategy/constants.hpp"
#include "strategy/entry.hpp"
#include "strategy/host/host.hpp"
#include "strategy/modsetup.hpp"

#include <cstdlib>

using pyref::borrow;
using pyref::check;
using pyref::checked;
using pyref::length;
using pyref::next;
using pyref::PyErrOccurred;
using pyref::Ref;
using pyref::require;
using pyref::steal;
using pyref::truth;

namespace live {
namespace {

namespace rules = betting::rules;

// The sender of the report mail: this default, unless the environment
// variable names another one when a session closes.
constexpr const char* kDefaultFromAddr = "quadshift@localhost";
constexpr const char* kFromAddrVariable = "QUADSHIFT_FROM_ADDR";

using consts::constants;

using betting::compare;
using betting::unbound_local;

// `with answer.use(): use()`: an error raised in using the host's answer is
// noted as the answer's on its way out, at the line of the use.
template <class F>
auto in_use(const host::Answer& answer, F&& use, std::source_location where = std::source_location::current()) {
  try {
    return use();
  } catch (const PyErrOccurred&) {
    answer.fail(where);
    throw;
  }
}

// `a, b = obj`, with the messages the module's contract fixes.
void unpack2(PyObject* obj, Ref& first, Ref& second) {
  Ref it = steal(PyObject_GetIter(obj));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
    }
    throw PyErrOccurred{};
  }
  Ref* slots[2] = {&first, &second};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    *slots[i] = next(it.get());
    if (!*slots[i]) {
      PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
      throw PyErrOccurred{};
    }
  }
  Ref extra = next(it.get());
  if (extra) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    throw PyErrOccurred{};
  }
}

// An iterator over range(count), with the range captured at load.
Ref range_iter(PyObject* count) {
  Ref r = checked(PyObject_CallOneArg(quadshift::builtin_range(), count));
  return checked(PyObject_GetIter(r.get()));
}

// Runs body() once per item of range(count), count taken from the host's
// answer `from`.
template <class F>
void repeat(PyObject* count, const host::Answer& from, F&& body) {
  Ref it = in_use(from, [&] { return range_iter(count); });
  while (Ref step = next(it.get())) body();
}

// for key, value in mapping.items(): body(key, value), the mapping being the
// host's answer: what fails in reading it is noted, not what body does.
template <class F>
void for_each_item(const host::Answer& mapping, F&& body) {
  Ref items, it;
  in_use(mapping, [&] {
    items = checked(PyObject_CallMethodNoArgs(mapping.get(), constants().str_items));
    it = checked(PyObject_GetIter(items.get()));
  });
  for (;;) {
    Ref item, key, value;
    in_use(mapping, [&] {
      item = next(it.get());
      if (item) unpack2(item.get(), key, value);
    });
    if (!item) return;
    body(key.get(), value.get());
  }
}

// The sender address of this session's mail (a new str).
Ref from_addr() {
  const char* value = std::getenv(kFromAddrVariable);
  if (value == nullptr || value[0] == '\0') value = kDefaultFromAddr;
  return checked(PyUnicode_DecodeFSDefault(value));
}

class LiveSession {
 public:
  explicit LiveSession(const StrategyArgs& a) : a_(a) {}

  void play() {
    set_up();
    start_gate();
    open_graph();
    spin_loop();
    close();
  }

 private:
  void set_up() {
    start_time_ = require(host::time_now());
    limits_ = require(host::max_bets(a_.casino, a_.table));
    max_corner_ = in_use(limits_, [&] { return checked(PyObject_GetItem(limits_.get(), constants().int3)); });
    spins_ = checked(PyList_New(0));
    balances_ = checked(PyList_New(0));
    lad_.start(a_.base_unit, a_.initial_balance, a_.goal, a_.max_loss);
  }

  // Mutes the table once and speaks the notice twice, 7 s apart, however long
  // the table stays lit; after that the gate polls without pausing.
  void start_gate() {
    bool mute_called = false;
    bool message_told = false;
    while (truth(host::is_light(a_.casino, a_.table))) {
      if (!mute_called) {
        require(host::mute(a_.casino, a_.table));
        mute_called = true;
      }
      if (!message_told) {
        require(host::speak_message());
        require(host::sleep(constants().int7));
        require(host::speak_message());
        message_told = true;
      }
    }
  }

  // liveStats is tested at each use.
  bool live_stats() const { return truth(PyObject_IsTrue(a_.liveStats)); }

  // The graph window, or UnboundLocalError when liveStats turned true only
  // after the window would have been opened.
  const host::Answer& graph() const {
    if (!live_graph_) unbound_local("live_graph");
    return live_graph_;
  }

  // live_graph.update_graph("Quadshift", spins, balances, stake), then keep_alive().
  void show(host::Later stake) {
    const host::Answer& window = graph();
    require(host::update_graph(window, constants().str_Quadshift, spins_.get(), balances_.get(), stake));
    require(host::keep_alive(window));
  }

  void open_graph() {
    if (!live_stats()) return;
    live_graph_ = require(host::open_live_graph(lad_.initial_balance.get()));
    Ref spins = checked(PyList_New(1));
    PyList_SET_ITEM(spins.get(), 0, Py_NewRef(constants().int0));
    Ref balances = checked(PyList_New(1));
    PyList_SET_ITEM(balances.get(), 0, lad_.initial_balance.new_ref());
    const consts::Constants& c = constants();
    require(host::update_graph(live_graph_, c.str_Quadshift, spins.get(), balances.get(), c.int0));
    require(host::keep_alive(live_graph_));
  }

  // Appends spin - 1 and the balance to the graph data.
  void record_point() {
    Ref done = checked(PyLong_FromLong(spin_ - 1));
    check(PyList_Append(spins_.get(), done.get()));
    check(PyList_Append(balances_.get(), lad_.balance.get()));
  }

  // A session never closes with a stake of its own still unsettled: when
  // the loop condition fails (or a placement test ended betting) while the
  // table still holds the latest stake, the passes only wait for its result,
  // and the condition is tested again once it is read. A table that closes
  // betting in a later pass than the bet's reaches this on every last stake.
  void spin_loop() {
    bool betting_ended = false;  // by a placement test
    bool stake_unread = false;   // a stake placed and no result read since
    for (;;) {
      const bool go = !betting_ended && lad_.keep_going();
      if (!go && !stake_unread) return;

      if (go && truth(host::can_I_bet(a_.casino, a_.table))) {
        record_point();
        if (!place_bet()) {
          betting_ended = true;
          continue;
        }
        stake_unread = true;
        if (live_stats()) show([&] { return steal(quadshift::round2(lad_.bet_amount.get())); });
      }

      if (truth(host::bet_time_closed(a_.casino, a_.table)) && truth(host::can_I_bet(a_.casino, a_.table))) {
        ++spin_;
        host::Answer result = require(host::result_check(a_.casino, a_.table));
        result_ = borrow(result.get());
        stake_unread = false;
        settle(result_.get());
      }
    }
  }

  // A result read before any squares were drawn had no bet on the table, and
  // one read in recovery before any recovery stake was set had none at its
  // size: neither moves the ladder.
  void settle(PyObject* result) {
    if (!lad_.permuted_squares) return;
    if (lad_.sublevel == 1 && lad_.level == rules::kRecoveryLevel && !lad_.difference_bet) return;
    lad_.settle(result);
  }

  // permuted_squares[index]
  Ref square(int index) const {
    return steal(PyObject_GetItem(lad_.permuted_squares.get(), constants().level[index]));
  }

  void click_square(int index) {
    require(host::click_on_square(a_.casino, a_.table, [&] { return square(index); }));
    require(host::sleep(constants().float_click_pause));
  }

  void select_chip(PyObject* chip) {
    require(host::click_at_base_unit(a_.casino, a_.table, a_.currency, chip, lad_.balance.get(),
                                     lad_.initial_balance.get(), a_.version));
  }

  // Whether the stake was placed: false when a test ends the loop.
  bool place_bet() {
    if (lad_.sublevel == 0 && lad_.level == rules::kFirstLevel) lad_.draw();
    lad_.set_stake(betting::Recovery::live);
    if (!lad_.affordable()) return false;
    Ref per_square = lad_.per_square_stake();
    if (in_use(limits_, [&] { return compare(per_square.get(), max_corner_.get(), Py_GT); })) return false;
    if (lad_.sublevel == 0)
      place_level();
    else
      place_recovery();
    lad_.place(betting::Placement::live);
    return true;
  }

  // Levels 2 to 6: repeat the previous spin's chips, put the new square's
  // chips on, double the layout.
  void place_level() {
    const int level = lad_.level;
    if (level > rules::kFirstLevel) {
      require(host::click_at_repeat(a_.casino, a_.table, lad_.initial_balance.get(), a_.version));
      require(host::sleep(constants().float_click_pause));
    }
    auto amount = [&] {
      if (rules::kChipFactor[level] == 1) return steal(quadshift::round2(lad_.base_unit.get()));
      Ref units = steal(PyNumber_Multiply(constants().chip_factor[level], lad_.base_unit.get()));
      return units ? steal(quadshift::round2(units.get())) : Ref();
    };
    host::Answer chips = require(host::find_best_combination(a_.casino, a_.table, a_.currency, amount, a_.version));
    for_each_item(chips, [&](PyObject* chip, PyObject* count) {
      select_chip(chip);
      repeat(count, chips, [&] {
        if (level == rules::kFirstLevel) {
          click_square(0);
          click_square(1);
        } else {
          click_square(level - 1);
        }
      });
    });
    if (level >= rules::kFirstDoubledLevel) {
      require(host::click_at_double(a_.casino, a_.table, lad_.initial_balance.get(), a_.version));
      require(host::sleep(constants().float_click_pause));
    }
  }

  // round(bet_amount, 2), formed after optimize_bet_placement has been fetched.
  Ref rounded_stake() const { return steal(quadshift::round2(lad_.bet_amount.get())); }

  // The recovery bet on five squares, laid afresh: chip by chip when the host
  // says "Old way", else by the host's plan of chips and doublings.
  void place_recovery() {
    host::Answer answer = require(
        host::optimize_bet_placement(a_.casino, a_.table, a_.currency, [&] { return rounded_stake(); }, a_.version));
    if (in_use(answer, [&] { return compare(answer.get(), constants().str_Old_way, Py_EQ); }))
      recovery_chip_by_chip();
    else
      recovery_by_plan();
  }

  void recovery_chip_by_chip() {
    // round(bet_amount / 5.0, 2)
    auto amount = [&] {
      Ref fifth = steal(PyNumber_TrueDivide(lad_.bet_amount.get(), constants().float_squares));
      return fifth ? steal(quadshift::round2(fifth.get())) : Ref();
    };
    host::Answer chips = require(host::find_best_combination(a_.casino, a_.table, a_.currency, amount, a_.version));
    for_each_item(chips, [&](PyObject* chip, PyObject* count) {
      select_chip(chip);
      for (int nb = 0; nb < rules::kRecoverySquares; ++nb) repeat(count, chips, [&] { click_square(nb); });
    });
  }

  // The host is asked for the plan a second time, after the "Old way" test
  // on its first answer: the host's log (and a host whose answers change
  // from call to call) sees both calls, so both are made.
  void recovery_by_plan() {
    const consts::Constants& c = constants();
    host::Answer plan = require(
        host::optimize_bet_placement(a_.casino, a_.table, a_.currency, [&] { return rounded_stake(); }, a_.version));
    Ref bets, doubles;
    in_use(plan, [&] { unpack2(plan.get(), bets, doubles); });
    // for i in range(len(bets)), len looked up by name.
    Ref len = checked(quadshift::lookup(c.str_len));
    Ref count;
    if (len.get() == quadshift::builtin_len()) {
      const Py_ssize_t n = in_use(plan, [&] { return length(bets.get()); });
      count = checked(PyLong_FromSsize_t(n));
    } else {
      count = in_use(plan, [&] { return checked(PyObject_CallOneArg(len.get(), bets.get())); });
    }
    Ref indexes = in_use(plan, [&] { return range_iter(count.get()); });
    // bets[i] and doubles[i] are each read twice, once for the test and once
    // for the use, as the rules do: a host's sequence may log or vary its
    // reads, so neither read is saved.
    auto item = [&](PyObject* sequence, PyObject* index) {
      return in_use(plan, [&] { return checked(PyObject_GetItem(sequence, index)); });
    };
    while (Ref index = next(indexes.get())) {
      Ref bet = item(bets.get(), index.get());
      if (in_use(plan, [&] { return compare(bet.get(), c.int0, Py_NE); })) {
        auto chip = [&] {
          Ref value = steal(PyObject_GetItem(bets.get(), index.get()));
          if (!value) plan.fail();
          return value;
        };
        require(host::click_at_base_unit(a_.casino, a_.table, a_.currency, chip, lad_.balance.get(),
                                         lad_.initial_balance.get(), a_.version));
        for (int nb = 0; nb < rules::kRecoverySquares; ++nb) click_square(nb);
      }
      Ref times = item(doubles.get(), index.get());
      if (!in_use(plan, [&] { return compare(times.get(), c.int0, Py_NE); })) continue;
      Ref repeats = item(doubles.get(), index.get());
      repeat(repeats.get(), plan, [&] {
        if (compare(a_.casino, c.str_Stake_us, Py_EQ)) require(host::sleep(c.float_double_pause));
        require(host::click_at_double(a_.casino, a_.table, lad_.initial_balance.get(), a_.version));
        require(host::sleep(c.float_double_pause));
      });
    }
  }

  // "Won", "Lost", "Tied" or "Table Limit", tested in that order (borrowed).
  PyObject* outcome() const {
    const consts::Constants& c = constants();
    if (lad_.goal_reached()) return c.text_won;
    if (lad_.below_loss_limit() && compare(lad_.balance.get(), lad_.initial_balance.get(), Py_NE)) return c.text_lost;
    return compare(lad_.balance.get(), lad_.initial_balance.get(), Py_EQ) ? c.text_tied : c.text_table_limit;
  }

  void close() {
    record_point();
    if (live_stats()) show([] { return pyref::borrow(constants().int0); });
    result_ = borrow(outcome());

    Ref end_time = require(host::time_now());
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
    Ref total_time = require(host::format_time(seconds));
    Ref formatted_date = require(host::formatted_today());

    Ref record = checked(PyList_New(9));
    PyObject* items[9] = {formatted_date.get(),      a_.casino,           constants().str_Quadshift,
                          lad_.base_unit.get(),      lad_.initial_balance.get(), lad_.goal.get(),
                          lad_.balance.get(),        result_.get(),       total_time.get()};
    for (Py_ssize_t i = 0; i < 9; ++i) PyList_SET_ITEM(record.get(), i, Py_NewRef(items[i]));
    require(host::save_data(record.get()));

    Ref sender = from_addr();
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
    require(host::send_email(mail, sender.get()));

    if (live_stats()) require(host::run(graph()));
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
  return pyref::guarded([&]() -> PyObject* {
    // A dead base unit could never win or lose; it is refused before anything
    // touches the table, a base unit of 0 included.
    betting::refuse_dead_base_unit(args.base_unit);
    LiveSession session(args);
    session.play();
    Py_RETURN_NONE;
  });
}

}  // namespace live
