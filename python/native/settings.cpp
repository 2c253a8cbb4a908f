/*
 * Turns Python arguments into a session::EffectSettings and binds it as a Python class whose
 * properties have no setters. The constructor runs Make, whose Checked helpers raise ValueError
 * through Refuse; unpickling runs FromState, which relies on session::CheckSettings instead.
 * StateOf gives the tuple that both pickling and hashing use. A changed copy comes from replace,
 * which checks a new thread count as the constructor does.
 */
#include "python/native/settings.h"

#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>

#include "effect/shell/params.h"
#include "session/effect_settings.h"

namespace py = pybind11;

namespace velliq::python {

namespace {

using session::EffectSettings;

// Sets the error in the interpreter and throws the C++ exception that carries it back through
// pybind11, so the caller must hold the GIL. As it never returns, callers may dereference their
// optionals after the check.
[[noreturn]] void Refuse(const std::string& text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw py::error_already_set();
}

// A Python integer as a 64-bit one, or nullopt when it does not fit (and
// so lies beyond every range below).
std::optional<long long> AsInteger(const py::int_& value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    // The integer -1 is also a valid result, so only a pending Python error tells a failed
    // conversion from it.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The range is tested on the 64-bit value, before the narrowing cast: 2**32 + 1 is refused instead
// of wrapping to 1.
int32_t CheckedRadius(const py::int_& radius) {
    const std::optional<long long> r = AsInteger(radius);
    if (!r || *r < kRadiusRow.min || *r > kRadiusRow.max)
        Refuse("radius: expected an integer from " + session::RadiusRange() + ", got " +
               std::string(py::str(static_cast<const py::handle&>(radius))));
    return static_cast<int32_t>(*r);
}

// A fraction of the full range, as the effect's raw 16.16 value: the
// nearest one, halves up (what velliq-render makes of the same text).
int32_t CheckedThreshold(const py::object& threshold) {
    // Converts as Python's float() does, so integers and numeric strings pass too; an object
    // without a conversion raises Python's own error here.
    const double x = py::float_(threshold).cast<double>();
    // NaN compares false with both bounds and would pass them, hence the finiteness test first.
    if (!std::isfinite(x) || x < kThresholdRow.min / double(session::kFixedOne) ||
        x > kThresholdRow.max / double(session::kFixedOne))
        Refuse("threshold: expected a number from " + session::ThresholdRange() + ", got " +
               std::string(py::repr(threshold)));
    // 0.5 gives floor(32768.5) = 32768, and 0.00001 gives floor(0.65536 + 0.5) = 1. The clamp
    // below keeps the rounded value inside the row.
    const double raw = std::floor(x * session::kFixedOne + 0.5);
    return static_cast<int32_t>(
        std::min<double>(std::max<double>(raw, kThresholdRow.min), kThresholdRow.max));
}

// The limits follow the fields of VxRatio, a signed 32-bit numerator over an unsigned 32-bit
// denominator. (0, 5) passes and (3, 2) is refused. Nothing is reduced: (2, 4) is stored as 2/4.
VxRatio CheckedFactor(const std::tuple<py::int_, py::int_>& factor, const char* name) {
    const std::optional<long long> num = AsInteger(std::get<0>(factor));
    const std::optional<long long> den = AsInteger(std::get<1>(factor));
    if (!num || !den || *den < 1 || *den > UINT32_MAX || *num < 0 || *num > INT32_MAX ||
        *num > *den)
        Refuse(std::string(name) +
               ": expected a factor (N, D) from 0 to 1, D below 2**32 and N below 2**31");
    return {static_cast<int32_t>(*num), static_cast<uint32_t>(*den)};
}

// None is stored as 0, which stands for every usable CPU. An explicit 0 is refused, so that
// meaning has one spelling in Python.
int32_t CheckedThreads(const std::optional<py::int_>& threads) {
    if (!threads) return 0;
    const std::optional<long long> n = AsInteger(*threads);
    if (!n || *n < 1 || *n > session::kMaxThreads)
        Refuse("threads: expected None or an integer from 1 to " +
               std::to_string(session::kMaxThreads) + ", got " +
               std::string(py::str(static_cast<const py::handle&>(*threads))));
    return static_cast<int32_t>(*n);
}

using Factor = std::tuple<py::int_, py::int_>;

// The checks run in the order of the arguments, so the first bad one is the one reported. Python's
// vector is stored inverted, as no_vector.
EffectSettings Make(const py::int_& radius, const py::object& threshold, bool alpha,
                    const std::tuple<Factor, Factor>& downsample, bool vector,
                    const std::optional<py::int_>& threads, bool host_precision) {
    EffectSettings s;
    s.radius = CheckedRadius(radius);
    s.threshold = CheckedThreshold(threshold);
    s.alpha = alpha;
    s.downsample_x = CheckedFactor(std::get<0>(downsample), "downsample[0]");
    s.downsample_y = CheckedFactor(std::get<1>(downsample), "downsample[1]");
    s.no_vector = !vector;
    s.threads = CheckedThreads(threads);
    s.host_precision = host_precision;
    return s;
}

// Gives the nested shape the constructor takes, ((1, 1), (1, 1)) at full size, for both the
// property and the repr.
py::tuple Factors(const EffectSettings& s) {
    return py::make_tuple(py::make_tuple(s.downsample_x.num, s.downsample_x.den),
                          py::make_tuple(s.downsample_y.num, s.downsample_y.den));
}

using State =
    std::tuple<int32_t, int32_t, bool, int32_t, uint32_t, int32_t, uint32_t, bool, int32_t, bool>;

// The order must match the std::tie in FromState. Several neighbours share a type, so two swapped
// fields would still compile and silently exchange their values. A new field needs a place in
// State, here and there.
State StateOf(const EffectSettings& s) {
    return State(s.radius, s.threshold, s.alpha, s.downsample_x.num, s.downsample_x.den,
                 s.downsample_y.num, s.downsample_y.den, s.no_vector, s.threads, s.host_precision);
}

EffectSettings FromState(const State& t) {
    EffectSettings s;
    std::tie(s.radius, s.threshold, s.alpha, s.downsample_x.num, s.downsample_x.den,
             s.downsample_y.num, s.downsample_y.den, s.no_vector, s.threads, s.host_precision) = t;
    // A pickle is input like any other: its values pass the same ranges.
    const std::string error = session::CheckSettings(s);
    // Unlike CheckedThreads, CheckSettings accepts 0 threads, so settings made with threads=None
    // survive a pickle round trip.
    if (!error.empty()) Refuse("velliq: " + error);
    return s;
}

}  // namespace

void BindSettings(py::module_& m) {
    // Supplies the signature's radius, threshold and alpha; the other defaults are written out
    // below. The threshold is divided by kFixedOne because the constructor takes a fraction, not
    // the raw value.
    const EffectSettings d = session::DefaultSettings();
    py::class_<EffectSettings>(m, "Settings",
                               "The effect's render parameters, checked once against the "
                               "effect's own ranges when made; every render takes them as they "
                               "are. threshold is a fraction of the full range; threads None "
                               "takes every usable CPU.")
        .def(py::init(&Make), py::arg("radius") = py::int_(d.radius),
             py::arg("threshold") = py::float_(d.threshold / double(session::kFixedOne)),
             py::arg("alpha") = d.alpha,
             py::arg("downsample") = std::make_tuple(Factor(py::int_(1), py::int_(1)),
                                                     Factor(py::int_(1), py::int_(1))),
             py::arg("vector") = true, py::arg("threads") = py::none(),
             py::arg("host_precision") = false)
        .def_property_readonly("radius", [](const EffectSettings& s) { return s.radius; })
        .def_property_readonly("raw_threshold", [](const EffectSettings& s) { return s.threshold; })
        .def_property_readonly(
            "threshold",
            [](const EffectSettings& s) { return s.threshold / double(session::kFixedOne); })
        .def_property_readonly("alpha", [](const EffectSettings& s) { return s.alpha; })
        .def_property_readonly("downsample", &Factors)
        .def_property_readonly("vector", [](const EffectSettings& s) { return !s.no_vector; })
        .def_property_readonly("threads", [](const EffectSettings& s) { return s.threads; })
        .def_property_readonly("host_precision",
                               [](const EffectSettings& s) { return s.host_precision; })
        .def_property_readonly(
            "halo", [](const EffectSettings& s) { return session::EffectiveRadius(s); },
            "How far the effect's windows reach from a pixel, in pixels.")
        .def(
            "replace",
            [](const EffectSettings& s, std::optional<py::int_> threads,
               std::optional<bool> host_precision) {
                // Works on a copy, so the original and its hash stay as they were. None keeps the
                // current value here: settings with 4 threads still have 4 after
                // replace(threads=None).
                EffectSettings r = s;
                if (threads) r.threads = CheckedThreads(threads);
                if (host_precision) r.host_precision = *host_precision;
                return r;
            },
            py::arg("threads") = py::none(), py::arg("host_precision") = py::none(),
            "A copy with these threads (an integer from 1) or host_precision.")
        .def("__eq__", [](const EffectSettings& a, const EffectSettings& b) { return a == b; })
        .def("__hash__", [](const EffectSettings& s) { return py::hash(py::cast(StateOf(s))); })
        .def("__repr__",
             [](const EffectSettings& s) {
                 // Reads as a constructor call: 0 threads print as None, no_vector is turned back
                 // into vector, and a raw threshold of 32768 prints as 0.5.
                 return "Settings(radius=" + std::to_string(s.radius) +
                        ", threshold=" + session::ThresholdText(s.threshold) +
                        ", alpha=" + (s.alpha ? "True" : "False") +
                        ", downsample=" + std::string(py::repr(Factors(s))) +
                        ", vector=" + (s.no_vector ? "False" : "True") + ", threads=" +
                        (s.threads == 0 ? std::string("None") : std::to_string(s.threads)) +
                        ", host_precision=" + (s.host_precision ? "True" : "False") + ")";
             })
        .def(py::pickle(&StateOf, &FromState));
}

}  // namespace velliq::python
