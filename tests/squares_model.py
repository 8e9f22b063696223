"""Reference model of the square helpers, written straight from the rules."""
import math


def nearest_multiple_of_4(base_unit, value):
    unit_block = 4 * base_unit
    nearest = math.ceil(value / unit_block) * unit_block
    return round(nearest, 2)


def winning_results(permuted_squares, level):
    groups = []
    for k in range(6):
        p = permuted_squares[k]
        groups.append([p, p + 1, p + 3, p + 4])
    result_for_2 = groups[0] + groups[1]
    result_for_3 = result_for_2 + groups[2]
    result_for_4 = result_for_3 + groups[3]
    result_for_5 = result_for_4 + groups[4]
    result_for_6 = result_for_5 + groups[5]
    return {2: result_for_2, 3: result_for_3, 4: result_for_4, 5: result_for_5, 6: result_for_6}.get(level)
