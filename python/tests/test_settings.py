"""The render parameters as one native object: checked when made, pickled
as they are, taken by every render without being checked again."""

import pickle
from fractions import Fraction

import numpy as np
import pytest

from conftest import noise

OUT_OF_RANGE = [
    # keyword arguments, the message velliq.render gives for them too
    (dict(radius=256), "radius: expected an integer from 0 to 255, got 256"),
    (dict(radius=-1), "radius: expected an integer from 0 to 255, got -1"),
    (dict(radius=2 ** 70), f"radius: expected an integer from 0 to 255, got {2 ** 70}"),
    (dict(threshold=1.5), "threshold: expected a number from 0 to 1, got 1.5"),
    (dict(threshold=float("nan")), "threshold: expected a number from 0 to 1, got nan"),
    (dict(threads=0), "threads: expected None or an integer from 1 to 1024, got 0"),
    (dict(downsample=(2, 1)), "downsample[0]: expected a factor from 0 to 1"),
]


@pytest.mark.parametrize("kwargs, words", OUT_OF_RANGE, ids=[str(k) for k, _ in OUT_OF_RANGE])
def test_out_of_range_is_refused_when_made_in_renders_words(velliq, monkeypatch, kwargs, words):
    with pytest.raises(ValueError) as made:
        velliq.Settings(**kwargs)
    assert words in str(made.value)
    # velliq.render refuses it with the same words, before the binding is called.
    calls = []
    monkeypatch.setattr(velliq._native, "render", lambda *a: calls.append(a))
    with pytest.raises(ValueError) as rendered:
        velliq.render(np.zeros((4, 5, 3), np.uint8), **kwargs)
    assert str(rendered.value) == str(made.value)
    assert calls == []


@pytest.mark.parametrize("kwargs", [
    dict(),
    dict(radius=7, threshold=0.3, alpha=True, downsample=(Fraction(1, 3), 1), vector=False,
         threads=3),
    dict(radius=255, threshold=1, downsample=Fraction(2, 7)),
])
def test_settings_round_trip_through_pickle(velliq, kwargs):
    s = velliq.Settings(**kwargs)
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(s, protocol))
        assert type(back) is type(s)
        assert back == s
        assert (back.radius, back.raw_threshold, back.alpha, back.downsample, back.vector,
                back.threads, back.host_precision, back.halo) == \
               (s.radius, s.raw_threshold, s.alpha, s.downsample, s.vector, s.threads,
                s.host_precision, s.halo)
    deep = s.replace(host_precision=True)
    assert deep != s and pickle.loads(pickle.dumps(deep)) == deep


def test_unpickled_settings_render_as_the_originals(velliq):
    image = noise((23, 31, 4), np.uint8, seed=5)
    s = velliq.Settings(radius=3, threshold=0.05, alpha=True)
    back = pickle.loads(pickle.dumps(s))
    a, b = np.empty_like(image), np.empty_like(image)
    velliq._native.render(image, a, s, None, 0.25)
    velliq._native.render(image, b, back, None, 0.25)
    assert np.array_equal(a, b)
    assert np.array_equal(a, velliq.render(image, radius=3, threshold=0.05, alpha=True))


def test_a_pickle_out_of_range_is_refused(velliq):
    s = velliq._native.Settings(radius=2)
    state = list(s.__getstate__())
    state[0] = 999  # the radius
    forged = velliq._native.Settings.__new__(velliq._native.Settings)
    with pytest.raises(ValueError, match="radius: expected an integer from 0 to 255, got 999"):
        forged.__setstate__(tuple(state))


def test_the_binding_takes_only_settings(velliq):
    image = np.zeros((4, 5, 3), np.uint8)
    with pytest.raises(TypeError):
        velliq._native.render(image, np.empty_like(image), 1, 0, False, 1, 1, 1, 1, True, 0,
                              None, 0.25)
