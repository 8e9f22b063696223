"""A minimal Live_Graph to start a host from: a window that keeps the last data."""

Amount = int | float


class LiveGraph:
    def __init__(self, title: str, strategy: str, icon: str, initial_balance: Amount) -> None:
        self.title = title
        self.spins: list[int] = [0]
        self.balances: list[Amount] = [initial_balance]
        self.stake: Amount = 0

    def update_graph(self, label: str, spins: list[int], balances: list[Amount], stake: Amount) -> None:
        self.spins, self.balances, self.stake = list(spins), list(balances), stake

    def keep_alive(self) -> None:
        pass  # a real window processes its events here

    def run(self) -> None:
        pass  # a real window shows the final graph until it is closed
