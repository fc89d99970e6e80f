"""The account services' fakes, started for one test."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))

from fake_maker_api import FakeMakerApi  # noqa: E402
from fake_secure_token import FakeSecureToken  # noqa: E402


def start_account_fakes(test, api_key):
    """Starts a fake maker API (`test.api`) and secure-token service
    (`test.tokens`), stopped when the test ends; gives the environment that
    points the program at them."""
    test.api = FakeMakerApi().start()
    test.addCleanup(test.api.stop)
    test.tokens = FakeSecureToken(api_key=api_key).start()
    test.addCleanup(test.tokens.stop)
    return {"BREVORA_API_BASE": test.api.url, "BREVORA_SECURE_TOKEN_BASE": test.tokens.url,
            "FIREBASE_API_KEY": api_key}
