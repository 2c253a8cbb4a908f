// Parameter setup: registers Radius, Threshold and the alpha checkbox, in
// that order, after the input layer. One record is cleared once and reused;
// each registration rewrites only the fields of its own row.
#include <cstring>

#include "effect/shell/global_data.h"
#include "effect/shell/handlers.h"
#include "effect/shell/params.h"

namespace velliq {

namespace {

// The valid and slider ranges, the default and the initial value of a slider.
template <class Slider>
void SetRange(const ParamRow& row, Slider* s) {
    s->valid_min = s->slider_min = row.min;
    s->valid_max = s->slider_max = row.max;
    s->default_value = s->value = row.default_value;
}

}  // namespace

VxErr ParamsSetup(InData* in, OutData* out) {
    const VxCallbacks* cb = in->callbacks;
    const uint64_t token = static_cast<GlobalData*>(*in->global_data)->string_token;
    const char* side_text = cb->string_fetch(token, kAlphaRow.name_string, 0, 0);

    ParamDef def;
    std::memset(&def, 0, sizeof def);

    for (const ParamRow& row : kParamRows) {
        def.kind = row.kind;
        if (row.kind == PARAM_KIND_CHECKBOX) {
            // The checkbox has no name; its side text is what the user sees.
            def.name[0] = 0;
            VxCheckboxDef& c = def.u.checkbox;
            c.value = row.default_value;
            c.default_value = static_cast<uint8_t>(row.default_value);
            c.side_text = side_text;
        } else {
            cb->copy_text(def.name, cb->string_fetch(token, row.name_string, 0, 0));
            def.value_text[0] = 0;
            def.value_desc[0] = 0;
            if (row.kind == PARAM_KIND_SLIDER) {
                SetRange(row, &def.u.slider);
            } else {
                SetRange(row, &def.u.fixed);
                def.u.fixed.precision = row.precision;
                def.u.fixed.display_flags = row.display_flags;
            }
        }
        const VxErr err = cb->add_param(in->effect_ref, -1, &def);
        if (err != ERR_NONE) return err;
    }
    out->num_params = PARAM_COUNT;
    return ERR_NONE;
}

}  // namespace velliq
