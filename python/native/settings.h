// velliq._native.Settings: the effect's render parameters as one Python
// object over session::EffectSettings, checked once against the effect's
// own parameter rows when it is made (or unpickled), and taken as it is by
// every render call after that.
#pragma once

#include <pybind11/pybind11.h>

namespace velliq::python {

void BindSettings(pybind11::module_& m);

}  // namespace velliq::python
