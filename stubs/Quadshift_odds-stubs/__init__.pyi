# Types of the Quadshift_odds module.

from typing import Final, final

from _typeshed import structseq

@final
class Odds(structseq[float | int | dict[str, float]], tuple[float, float, float, float, int, int, dict[str, float]]):
    __match_args__: Final = (
        "probability",
        "expected_spins",
        "expected_final_balance",
        "expected_staked",
        "states",
        "paths",
        "outcomes",
    )
    @property
    def probability(self) -> float: ...
    @property
    def expected_spins(self) -> float: ...
    @property
    def expected_final_balance(self) -> float: ...
    @property
    def expected_staked(self) -> float: ...
    @property
    def states(self) -> int: ...
    @property
    def paths(self) -> int: ...
    @property
    def outcomes(self) -> dict[str, float]: ...

def exact_odds(
    base_unit: int | float,
    initial_balance: int | float,
    goal: int | float,
    max_loss: int | float,
    *,
    live: bool = False,
    table_limit: int | float | None = None,
    max_states: int = 200000,
    max_recovery: int = 2000,
) -> Odds: ...

@final
class Distribution:
    @property
    def odds(self) -> Odds: ...
    @property
    def probability(self) -> float: ...
    @property
    def expected_spins(self) -> float: ...
    @property
    def expected_final_balance(self) -> float: ...
    @property
    def expected_staked(self) -> float: ...
    @property
    def states(self) -> int: ...
    @property
    def paths(self) -> int: ...
    @property
    def outcomes(self) -> dict[str, float]: ...
    @property
    def final_balances(self) -> dict[float, float]: ...
    @property
    def spins_survival(self) -> tuple[float, ...]: ...
    def spins_quantile(self, q: int | float, /) -> int: ...
    def loss_probability(self, amount: int | float, /) -> float: ...

def exact_distribution(
    base_unit: int | float,
    initial_balance: int | float,
    goal: int | float,
    max_loss: int | float,
    *,
    live: bool = False,
    table_limit: int | float | None = None,
    max_states: int = 200000,
    max_recovery: int = 2000,
    tail: int | float = 1e-09,
    max_spins: int = 1000000,
) -> Distribution: ...
def loss_limit_for(
    base_unit: int | float,
    initial_balance: int | float,
    goal: int | float,
    probability: int | float,
    *,
    live: bool = False,
    table_limit: int | float | None = None,
    max_states: int = 200000,
    max_recovery: int = 2000,
) -> float | None: ...
def goal_for(
    base_unit: int | float,
    initial_balance: int | float,
    max_loss: int | float,
    probability: int | float,
    *,
    live: bool = False,
    table_limit: int | float | None = None,
    max_states: int = 200000,
    max_recovery: int = 2000,
) -> float | None: ...

def eligible(
    base_unit: int | float,
    initial_balance: int | float,
    goal: int | float,
    max_loss: int | float,
) -> bool: ...
