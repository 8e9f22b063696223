// Every constant of the Quadshift module, declared once: the interned names
// it looks up or calls, the texts it hands out, the numbers of its
// arithmetic. Built by the exec step, emptied again by a failed load; all
// borrowed by the code that uses them.
#pragma once

#include "common/constants.hpp"
#include "common/rules.hpp"

// clang-format off
#define QUADSHIFT_CONSTANTS(X)                                              \
  /* The module's name, also the strategy's label in graph, record and mail. */ \
  X(str_Quadshift, interned, "Quadshift")                                   \
  /* Builtins fetched by the load or on first use. */                       \
  X(str_round, interned, "round")                                           \
  X(str_range, interned, "range")                                           \
  X(str_max, interned, "max")                                               \
  X(str_print, interned, "print")                                           \
  /* Namespace names. */                                                    \
  X(str_Tablehand, interned, "Tablehand")                                   \
  X(str_time, interned, "time")                                             \
  X(str_random, interned, "random")                                         \
  X(str_datetime, interned, "datetime")                                     \
  X(str_math, interned, "math")                                             \
  X(str_Live_Graph, interned, "Live_Graph")                                 \
  X(str_winning_results, interned, "winning_results")                       \
  X(str_nearest_multiple_of_4, interned, "nearest_multiple_of_4")           \
  X(str_Quadshift_Simulator, interned, "Quadshift_Simulator")               \
  X(str_Quadshift_Percentage, interned, "Quadshift_Percentage")             \
  /* Methods and attributes of the standard modules and objects. */         \
  X(str_choice, interned, "choice")                                         \
  X(str_sample, interned, "sample")                                         \
  X(str_randint, interned, "randint")                                       \
  X(str_randrange, interned, "randrange")                                   \
  X(str__randbelow, interned, "_randbelow")                                 \
  X(str_getrandbits, interned, "getrandbits")                               \
  X(str_getstate, interned, "getstate")                                     \
  X(str_setstate, interned, "setstate")                                     \
  X(str_Random, interned, "Random")                                         \
  X(str_ceil, interned, "ceil")                                             \
  X(str___name__, interned, "__name__")                                     \
  X(str___file__, interned, "__file__")                                     \
  X(str_index, interned, "index")                                           \
  X(str_items, interned, "items")                                           \
  X(str_sleep, interned, "sleep")                                           \
  X(str_now, interned, "now")                                               \
  X(str_date, interned, "date")                                             \
  X(str_strftime, interned, "strftime")                                     \
  /* What the standard generator's methods read, and the builtins looked up by name. */ \
  X(str__index, interned, "_index")                                         \
  X(str__ceil, interned, "_ceil")                                           \
  X(str__log, interned, "_log")                                             \
  X(str__Sequence, interned, "_Sequence")                                   \
  X(str_len, interned, "len")                                               \
  X(str_isinstance, interned, "isinstance")                                 \
  X(str_list, interned, "list")                                             \
  X(str_int, interned, "int")                                               \
  /* What isinstance(population, _Sequence) runs for an ABC. */              \
  X(str___instancecheck__, interned, "__instancecheck__")                   \
  X(str__abc_instancecheck, interned, "_abc_instancecheck")                 \
  X(str__abc_impl, interned, "_abc_impl")                                   \
  X(str_get_events, interned, "get_events")                                 \
  X(str__random, interned, "_random")                                       \
  /* The host's operations and keywords. */                                 \
  X(str_max_bets, interned, "max_bets")                                     \
  X(str_is_light, interned, "is_light")                                     \
  X(str_mute, interned, "mute")                                             \
  X(str_speak_message, interned, "speak_message")                           \
  X(str_can_I_bet, interned, "can_I_bet")                                   \
  X(str_bet_time_closed, interned, "bet_time_closed")                       \
  X(str_result_check, interned, "result_check")                             \
  X(str_find_best_combination, interned, "find_best_combination")           \
  X(str_click_at_base_unit, interned, "click_at_base_unit")                 \
  X(str_click_on_square, interned, "click_on_square")                       \
  X(str_click_at_repeat, interned, "click_at_repeat")                       \
  X(str_click_at_double, interned, "click_at_double")                       \
  X(str_optimize_bet_placement, interned, "optimize_bet_placement")         \
  X(str_format_time, interned, "format_time")                               \
  X(str_save_data, interned, "save_data")                                   \
  X(str_send_email, interned, "send_email")                                 \
  X(str_get_base_units, interned, "get_base_units")                         \
  X(str_LiveGraph, interned, "LiveGraph")                                   \
  X(str_update_graph, interned, "update_graph")                             \
  X(str_keep_alive, interned, "keep_alive")                                 \
  X(str_run, interned, "run")                                               \
  X(str_from_addr, interned, "from_addr")                                   \
  X(str_add_note, interned, "add_note")                                     \
  /* Texts compared with or handed out. */                                  \
  X(str_yes, interned, "yes")                                               \
  X(str_no, interned, "no")                                                 \
  X(str_Old_way, interned, "Old way")                                       \
  X(str_Stake_us, interned, "Stake_us")                                     \
  X(text_won, str, "Won")                                                   \
  X(text_lost, str, "Lost")                                                 \
  X(text_tied, str, "Tied")                                                 \
  X(text_table_limit, str, "Table Limit")                                   \
  X(text_graph_title, str, "Live Stats")                                    \
  X(text_graph_icon, str, "assets/Tablehand_logo.ico")                      \
  X(text_date_format, str, "%d/%m/%Y")                                      \
  X(text_probability_line, str, "Please wait while calculating the probability ...") \
  X(text_optimal_line, str, "Please wait while calculating the optimal base unit ...") \
  /* Ints: levels and table indices 0 to 9, the ladder's factors, the spin's range, the estimate's scale. */ \
  X(int0, integer, 0)                                                       \
  X(int1, integer, 1)                                                       \
  X(int2, integer, 2)                                                       \
  X(int3, integer, 3)                                                       \
  X(int4, integer, 4)                                                       \
  X(int5, integer, 5)                                                       \
  X(int6, integer, 6)                                                       \
  X(int7, integer, 7)                                                       \
  X(int8, integer, 8)                                                       \
  X(int9, integer, 9)                                                       \
  X(int20, integer, 20)                                                     \
  X(int36, integer, 36)                                                     \
  X(int37, integer, 37)               /* range(37): the wheel's numbers */  \
  X(int48, integer, 48)                                                     \
  X(int100, integer, 100)                                                   \
  X(int10000, integer, 10000)                                               \
  /* Floats. */                                                             \
  X(float_zero, real, 0.0)            /* the estimate of an ineligible base unit */ \
  X(float_tenth, real, 0.1)           /* live play's threshold for round(difference_bet, 1) */ \
  X(float_quarter, real, betting::rules::kRecoveryShare) \
  X(float_squares, real, static_cast<double>(betting::rules::kRecoverySquares)) /* divisor of a recovery stake */ \
  X(float_click_pause, real, 0.05)                                          \
  X(float_double_pause, real, 0.5)
// clang-format on

namespace consts {

struct Constants {
  QUADSHIFT_CONSTANTS(PYCONST_FIELD)

  // Views of the ints above, indexed as the rules tables (borrowed).
  PyObject* level[betting::rules::kLevelSlots];
  PyObject* stake_factor[betting::rules::kLevelSlots];
  PyObject* multiplier[betting::rules::kLevelSlots];
  PyObject* chip_factor[betting::rules::kLevelSlots];
  PyObject* square_offset[3];
  PyObject* random_method[5];  // choice, sample, randint, randrange, _randbelow
  // Tuples built from them (owned).
  PyObject* squares_table[betting::rules::kPairs];  // the pairs each draw chooses from
  PyObject* kw_from_addr;                           // ("from_addr",): send_email's keyword names
};

// The constants of the current load; all null unless loaded.
const Constants& constants();
// The int constant of that value (borrowed), or null when none is declared.
PyObject* integer(long value);

bool build();
void clear();

}  // namespace consts
