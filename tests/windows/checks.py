"""A tally of named checks, printed as they go: PASS name / FAIL name: detail."""


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"PASS {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {name}" + (f"\n{detail}" if detail else ""), flush=True)
        return ok
