#include "strategy/live/host.hpp"

#include "strategy/frame.hpp"

#include <initializer_list>

using pyref::Ref;
using pyref::steal;

namespace live::host {
namespace {

struct Names {
  PyObject* Tablehand;
  PyObject* Live_Graph;
  PyObject* time;
  PyObject* datetime;
  PyObject* max_bets;
  PyObject* is_light;
  PyObject* mute;
  PyObject* speak_message;
  PyObject* can_I_bet;
  PyObject* bet_time_closed;
  PyObject* result_check;
  PyObject* find_best_combination;
  PyObject* click_at_base_unit;
  PyObject* click_on_square;
  PyObject* click_at_repeat;
  PyObject* click_at_double;
  PyObject* optimize_bet_placement;
  PyObject* format_time;
  PyObject* save_data;
  PyObject* send_email;
  PyObject* get_base_units;
  PyObject* LiveGraph;
  PyObject* update_graph;
  PyObject* keep_alive;
  PyObject* run;
  PyObject* sleep;
  PyObject* now;
  PyObject* date;
  PyObject* strftime;
  PyObject* from_addr;
  PyObject* kw_from_addr;  // ("from_addr",), the keyword names of send_email
  // Constant arguments.
  PyObject* int1;
  PyObject* int5;
  PyObject* title;
  PyObject* strategy_name;
  PyObject* icon;
  PyObject* date_format;
};
Names n{};

PyObject** all_slots() { return reinterpret_cast<PyObject**>(&n); }
constexpr size_t kSlotCount = sizeof(Names) / sizeof(PyObject*);

// module.operation(*args), both looked up now.
Ref call(PyObject* module_name, PyObject* operation, std::initializer_list<PyObject*> args,
         PyObject* kwnames = nullptr) {
  Ref module = steal(frame::lookup(module_name));
  if (!module) return Ref();
  Ref fn = steal(PyObject_GetAttr(module.get(), operation));
  if (!fn) return Ref();
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  return steal(PyObject_Vectorcall(fn.get(), args.begin(), args.size() - nkw, kwnames));
}

Ref tablehand(PyObject* operation, std::initializer_list<PyObject*> args) {
  return call(n.Tablehand, operation, args);
}

bool effect(Ref res) { return static_cast<bool>(res); }

int truth(Ref res) { return res ? PyObject_IsTrue(res.get()) : -1; }

// graph.method(*args)
bool graph_call(PyObject* graph, PyObject* method, std::initializer_list<PyObject*> args) {
  PyObject* full[5] = {graph};
  size_t k = 1;
  for (PyObject* a : args) full[k++] = a;
  Ref res = steal(PyObject_VectorcallMethod(method, full, k, nullptr));
  return static_cast<bool>(res);
}

}  // namespace

bool init_names() {
  const bool ok =
      frame::make_interned(n.Tablehand, "Tablehand") && frame::make_interned(n.Live_Graph, "Live_Graph") &&
      frame::make_interned(n.time, "time") && frame::make_interned(n.datetime, "datetime") &&
      frame::make_interned(n.max_bets, "max_bets") && frame::make_interned(n.is_light, "is_light") &&
      frame::make_interned(n.mute, "mute") && frame::make_interned(n.speak_message, "speak_message") &&
      frame::make_interned(n.can_I_bet, "can_I_bet") && frame::make_interned(n.bet_time_closed, "bet_time_closed") &&
      frame::make_interned(n.result_check, "result_check") &&
      frame::make_interned(n.find_best_combination, "find_best_combination") &&
      frame::make_interned(n.click_at_base_unit, "click_at_base_unit") &&
      frame::make_interned(n.click_on_square, "click_on_square") &&
      frame::make_interned(n.click_at_repeat, "click_at_repeat") &&
      frame::make_interned(n.click_at_double, "click_at_double") &&
      frame::make_interned(n.optimize_bet_placement, "optimize_bet_placement") &&
      frame::make_interned(n.format_time, "format_time") && frame::make_interned(n.save_data, "save_data") &&
      frame::make_interned(n.send_email, "send_email") && frame::make_interned(n.get_base_units, "get_base_units") &&
      frame::make_interned(n.LiveGraph, "LiveGraph") && frame::make_interned(n.update_graph, "update_graph") &&
      frame::make_interned(n.keep_alive, "keep_alive") && frame::make_interned(n.run, "run") &&
      frame::make_interned(n.sleep, "sleep") && frame::make_interned(n.now, "now") &&
      frame::make_interned(n.date, "date") && frame::make_interned(n.strftime, "strftime") &&
      frame::make_interned(n.from_addr, "from_addr") && frame::make_int(n.int1, 1) && frame::make_int(n.int5, 5) &&
      frame::make_str(n.title, "Live Stats") && frame::make_str(n.strategy_name, "Quadshift") &&
      frame::make_str(n.icon, "assets/Tablehand_logo.ico") && frame::make_str(n.date_format, "%d/%m/%Y");
  if (!ok) return false;
  n.kw_from_addr = PyTuple_Pack(1, n.from_addr);
  return n.kw_from_addr != nullptr;
}

void clear_names() {
  PyObject** slots = all_slots();
  for (size_t i = 0; i < kSlotCount; ++i) frame::clear_slot(slots[i]);
}

Ref max_bets(PyObject* casino, PyObject* table) { return tablehand(n.max_bets, {casino, table}); }
int is_light(PyObject* casino, PyObject* table) { return truth(tablehand(n.is_light, {casino, table})); }
int can_I_bet(PyObject* casino, PyObject* table) { return truth(tablehand(n.can_I_bet, {casino, table})); }
int bet_time_closed(PyObject* casino, PyObject* table) {
  return truth(tablehand(n.bet_time_closed, {casino, table}));
}
Ref result_check(PyObject* casino, PyObject* table) { return tablehand(n.result_check, {casino, table, n.int1}); }

bool mute(PyObject* casino, PyObject* table) { return effect(tablehand(n.mute, {casino, table})); }
bool speak_message() { return effect(tablehand(n.speak_message, {})); }

Ref find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, PyObject* amount,
                          PyObject* version) {
  return tablehand(n.find_best_combination, {casino, table, currency, amount, version});
}
bool click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* chip, PyObject* balance,
                        PyObject* initial_balance, PyObject* version) {
  return effect(tablehand(n.click_at_base_unit, {casino, table, currency, chip, balance, initial_balance, version}));
}
bool click_on_square(PyObject* casino, PyObject* table, PyObject* square) {
  return effect(tablehand(n.click_on_square, {casino, table, square}));
}
bool click_at_repeat(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version) {
  return effect(tablehand(n.click_at_repeat, {casino, table, initial_balance, version}));
}
bool click_at_double(PyObject* casino, PyObject* table, PyObject* initial_balance, PyObject* version) {
  return effect(tablehand(n.click_at_double, {casino, table, initial_balance, version}));
}
Ref optimize_bet_placement(PyObject* casino, PyObject* table, PyObject* currency, PyObject* amount,
                           PyObject* version) {
  return tablehand(n.optimize_bet_placement, {casino, table, currency, n.int5, amount, version});
}

Ref format_time(PyObject* seconds) { return tablehand(n.format_time, {seconds}); }
bool save_data(PyObject* record) { return effect(tablehand(n.save_data, {record})); }
bool send_email(PyObject* const (&items)[11], PyObject* from_addr) {
  return effect(call(n.Tablehand, n.send_email,
                     {items[0], items[1], items[2], items[3], items[4], items[5], items[6], items[7], items[8],
                      items[9], items[10], from_addr},
                     n.kw_from_addr));
}
Ref get_base_units(PyObject* casino, PyObject* table, PyObject* currency) {
  return tablehand(n.get_base_units, {casino, table, currency});
}

Ref open_live_graph(PyObject* initial_balance) {
  return call(n.Live_Graph, n.LiveGraph, {n.title, n.strategy_name, n.icon, initial_balance});
}
bool update_graph(PyObject* graph, PyObject* label, PyObject* spins, PyObject* balances, PyObject* stake) {
  return graph_call(graph, n.update_graph, {label, spins, balances, stake});
}
bool keep_alive(PyObject* graph) { return graph_call(graph, n.keep_alive, {}); }
bool run(PyObject* graph) { return graph_call(graph, n.run, {}); }

Ref time_now() { return call(n.time, n.time, {}); }

bool sleep(PyObject* seconds) { return effect(call(n.time, n.sleep, {seconds})); }

Ref formatted_today() {
  Ref cls = steal(frame::lookup(n.datetime));
  if (!cls) return Ref();
  Ref now = steal(PyObject_CallMethodNoArgs(cls.get(), n.now));
  if (!now) return Ref();
  Ref today = steal(PyObject_CallMethodNoArgs(now.get(), n.date));
  if (!today) return Ref();
  return steal(PyObject_CallMethodOneArg(today.get(), n.strftime, n.date_format));
}

}  // namespace live::host
